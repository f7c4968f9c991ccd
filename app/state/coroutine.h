// Steps in a row, written top to bottom. A function that gives a Future may wait for others:
//
//   Future<int> ProfileActions::countServers(QString url) {
//     const QByteArray body = AWAIT(m_http.get(url));   // a failure ends this function with it
//     const Result<Nodes> nodes = AWAIT_RESULT(runInWorker([body] { return parse(body); }));
//     if (!nodes) co_return Fail("parse: {}", nodes.error());
//     co_return nodes->size();                          // `co_return {};` in a Future<void>
//   }
//
// The function is a member of a QObject, or takes one as its first parameter. It starts at once,
// and is dropped where it waits if that object is destroyed: the destructors of its locals must not
// need the object. Take parameters by value, and never make a lambda a coroutine.
//
// AWAIT also takes a Result, and is then what TRY is elsewhere. Use it as a statement, an
// initialiser or the right side of an assignment. There is no bare co_await: GCC 12 destroys the
// lambdas and aggregates inside such an expression twice.
#pragma once

#include <coroutine>
#include <exception>

#include "app/state/future.h"

namespace kestrune::app::internal {

// Owns a suspended coroutine until it is resumed.
class Suspended {
 public:
  explicit Suspended(std::coroutine_handle<> handle) : m_handle(handle) {}
  Suspended(const Suspended&) = delete;
  ~Suspended() {
    if (m_handle) m_handle.destroy();
  }
  void resume() { std::exchange(m_handle, nullptr).resume(); }

 private:
  std::coroutine_handle<> m_handle;
};

template <typename T, bool kPropagate>
class Awaiter {
 public:
  explicit Awaiter(Future<T> future) : m_future(std::move(future)) {}

  bool await_ready() const { return m_future.isDone() && (!kPropagate || m_future.result()); }

  template <typename Frame>
  void await_suspend(std::coroutine_handle<Frame> handle) {
    Frame& frame = handle.promise();
    // Dropping the coroutine takes this awaiter with it, so the future is held apart.
    const Future<T> future = m_future;
    const auto suspended = std::make_shared<Suspended>(handle);
    if (future.isDone()) return frame.fail(future.result().error());
    future.onDone(frame.context(), [this, &frame, suspended] {
      if (await_ready()) return suspended->resume();
      frame.fail(m_future.result().error());
    });
  }

  auto await_resume() const {
    if constexpr (!kPropagate) {
      return m_future.result();
    } else if constexpr (!std::is_void_v<T>) {
      return *m_future.result();
    }
  }

 private:
  Future<T> m_future;
};

template <bool kPropagate, typename Step>
auto makeAwaiter(const Step& step) {
  using T = ValueOf<const Step>;
  return Awaiter<T, kPropagate>(Future<T>(step()));
}

inline QObject* asContext(const QObject& owner) { return const_cast<QObject*>(&owner); }
inline QObject* asContext(QObject* owner) { return owner; }

template <typename T>
class CoroutineFrame {
 public:
  // An error here means that the coroutine has no QObject to belong to.
  template <typename Owner, typename... Rest>
  explicit CoroutineFrame(const Owner& owner, const Rest&...) : m_context(asContext(owner)) {}

  QObject* context() const { return m_context; }
  void fail(const Error& error) { m_promise.complete(Fail(error)); }

  Future<T> get_return_object() { return m_promise.future(); }
  std::suspend_never initial_suspend() { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void return_value(Result<T> result) { m_promise.complete(std::move(result)); }
  void unhandled_exception() { std::terminate(); }

 private:
  QPointer<QObject> m_context;
  Promise<T> m_promise;
};

}  // namespace kestrune::app::internal

template <typename T, typename... Args>
struct std::coroutine_traits<kestrune::app::Future<T>, Args...> {
  using promise_type = kestrune::app::internal::CoroutineFrame<T>;
};

#define AWAIT(...) \
  (co_await ::kestrune::app::internal::makeAwaiter<true>([&] { return __VA_ARGS__; }))
#define AWAIT_RESULT(...) \
  (co_await ::kestrune::app::internal::makeAwaiter<false>([&] { return __VA_ARGS__; }))
