// A Result that arrives later. All of this is for the UI thread; worker.h crosses to others.
//
//   core.getMemory().then(this, [this](qint64 bytes) { show(bytes); })
//                   .onError(this, [this](const Error& error) { toast(error); });
//
// A continuation runs from the event loop, never inside the call that attaches it or the one that
// completes the future, and not at all once its context is destroyed. For several steps in a row
// see coroutine.h.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kestrune::app {

// How a future ends when whatever was to complete it is gone.
inline constexpr ErrorCode kErrAbandoned{"the operation was abandoned"};

template <typename T>
class Future;
template <typename T>
class Promise;

namespace internal {

class FutureCore : public std::enable_shared_from_this<FutureCore> {
 public:
  bool isDone() const { return m_done; }
  // The state lives until `continuation` has run or was dropped.
  void whenDone(QObject* context, std::function<void()> continuation);
  void markDone();

 private:
  struct Waiter {
    QPointer<QObject> context;
    std::function<void()> continuation;
  };
  void post(Waiter waiter);

  bool m_done = false;
  std::vector<Waiter> m_waiters;
};

template <typename T>
struct FutureState : FutureCore {
  void complete(Result<T> outcome) {
    if (isDone()) return;
    result.emplace(std::move(outcome));
    markDone();
  }

  std::optional<Result<T>> result;
};

template <typename T>
struct Unwrap {
  using Type = T;
};
template <typename T>
struct Unwrap<Result<T>> : Unwrap<T> {};
template <typename T>
struct Unwrap<Future<T>> : Unwrap<T> {};

// The T of a function that gives T, Result<T> or Future<T>.
template <typename F, typename... Args>
using ValueOf = typename Unwrap<std::decay_t<std::invoke_result_t<F&, Args...>>>::Type;

// Completes `promise` with what `step` gives.
template <typename U, typename Step>
void completeWith(const Promise<U>& promise, Step&& step);

// A context for continuations that only pass a result on.
QObject* application();

}  // namespace internal

// The producer's end. Copies share one future; the first completion counts.
template <typename T = void>
class Promise {
 public:
  Future<T> future() const { return Future<T>(m_owner->state); }
  bool isDone() const { return m_owner->state->isDone(); }

  void complete(Result<T> result = {}) const { m_owner->state->complete(std::move(result)); }

 private:
  struct Owner {
    ~Owner() {
      if (!state->isDone()) state->complete(Fail(kErrAbandoned));
    }
    std::shared_ptr<internal::FutureState<T>> state = std::make_shared<internal::FutureState<T>>();
  };
  std::shared_ptr<Owner> m_owner = std::make_shared<Owner>();
};

// The consumer's end. Copies share the result, and each may attach continuations.
template <typename T = void>
class Future {
 public:
  using ValueType = T;

  // Futures that are already done. `return {};` is a Future<void> that succeeded.
  Future() requires std::is_void_v<T> : Future(Status()) {}
  Future(Result<T> result) : m_state(std::make_shared<internal::FutureState<T>>()) {
    m_state->complete(std::move(result));
  }
  Future(Failure failure) : Future(Result<T>(std::move(failure))) {}

  bool isDone() const { return m_state->isDone(); }
  // Only once it is done.
  const Result<T>& result() const { return *m_state->result; }

  // Calls `next` with the Result, whichever way it went. `next` may give nothing, a value, a Result
  // or a Future; the returned future ends with that.
  template <typename Next>
  auto onResult(QObject* context, Next next) const {
    Promise<internal::ValueOf<Next, const Result<T>&>> promise;
    m_state->whenDone(context, [state = m_state.get(), next = std::move(next), promise]() mutable {
      internal::completeWith(promise, [&] { return next(std::as_const(*state->result)); });
    });
    return promise.future();
  }

  // As onResult(), but `next` gets the value, and a failure passes it by.
  template <typename Next>
  auto then(QObject* context, Next next) const {
    auto step = [next = std::move(next)]([[maybe_unused]] const Result<T>& result) mutable {
      if constexpr (std::is_void_v<T>) {
        return next();
      } else {
        return next(*result);
      }
    };
    Promise<internal::ValueOf<decltype(step), const Result<T>&>> promise;
    m_state->whenDone(context, [state = m_state.get(), step = std::move(step), promise]() mutable {
      const Result<T>& result = *state->result;
      if (!result) return promise.complete(Fail(result.error()));
      internal::completeWith(promise, [&] { return step(result); });
    });
    return promise.future();
  }

  // Calls `handler` if this future fails, and gives this future.
  Future onError(QObject* context, std::function<void(const Error&)> handler) const {
    m_state->whenDone(context, [state = m_state.get(), handler = std::move(handler)] {
      if (!*state->result) handler(state->result->error());
    });
    return *this;
  }

  // Calls `handler` however this future ends, and gives this future.
  Future onDone(QObject* context, std::function<void()> handler) const {
    m_state->whenDone(context, std::move(handler));
    return *this;
  }

  // Completes `promise` as this future ends.
  void forwardTo(Promise<T> promise) const {
    m_state->whenDone(internal::application(),
                      [state = m_state.get(), promise] { promise.complete(*state->result); });
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<internal::FutureState<T>> state) : m_state(std::move(state)) {}

  std::shared_ptr<internal::FutureState<T>> m_state;
};

template <typename T>
Future<T> readyFuture(T value) {
  return Result<T>(std::move(value));
}

// Succeeds after `duration`.
Future<void> delay(std::chrono::milliseconds duration);

// Ends when all have ended, with the first failure among them.
Future<void> whenAll(std::vector<Future<void>> futures);

namespace internal {
// Calls `expire` after `limit`, unless the returned timer is deleted first.
QObject* startTimeout(std::chrono::milliseconds limit, std::function<void()> expire);
}  // namespace internal

// Ends as `future` does, or with `error` if that takes longer than `limit`.
template <typename T>
Future<T> withTimeout(const Future<T>& future, std::chrono::milliseconds limit,
                      Error error = kErrTimeout) {
  Promise<T> promise;
  future.forwardTo(promise);
  QObject* timer = internal::startTimeout(limit, [=] { promise.complete(Fail(error)); });
  return promise.future().onDone(timer, [timer] { timer->deleteLater(); });
}

template <typename U, typename Step>
void internal::completeWith(const Promise<U>& promise, Step&& step) {
  using Given = std::decay_t<decltype(step())>;
  if constexpr (std::is_void_v<Given>) {
    step();
    promise.complete();
  } else if constexpr (std::is_same_v<Given, Future<U>>) {
    step().forwardTo(promise);
  } else {
    promise.complete(step());
  }
}

}  // namespace kestrune::app
