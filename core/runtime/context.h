// A Context tells a piece of work when to give up: it carries one absolute deadline, a cancellation
// and values. It is a small value that any task may copy and read.
//
//   auto conn = TRY(adapter.DialContext(ctx.WithTimeout(5s), metadata));
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/result.h"

namespace kestrune {

// Names a value of a context by its own address:  inline constexpr ContextKey<int> kDepth;
template <typename T>
struct ContextKey {};

class Context {
 public:
  // Never ends and holds no values.
  Context() = default;

  // A deadline can only be brought forward. These cost no allocation and need no release.
  [[nodiscard]] Context WithDeadline(TimePoint deadline) const;
  [[nodiscard]] Context WithTimeout(Duration timeout) const { return WithDeadline(After(timeout)); }
  // The values alone, for work that outlives its caller.
  [[nodiscard]] Context WithoutCancel() const;

  template <typename T>
  [[nodiscard]] Context WithValue(const ContextKey<T>& key, std::type_identity_t<T> value) const {
    return WithErasedValue(&key, std::make_shared<const T>(std::move(value)));
  }
  // Null when there is none.
  template <typename T>
  const T* Get(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  TimePoint deadline() const { return deadline_; }
  bool IsDone() const;
  // Fails with kErrCanceled or kErrDeadlineExceeded, whichever came first, once it is done.
  Status Check() const;
  // Waits until it is done.
  void Wait() const;

 private:
  friend class CancelSource;
  friend class CancelHook;
  struct Cancellation;
  struct ValueNode;

  Context WithErasedValue(const void* key, std::shared_ptr<const void> value) const;
  const void* FindValue(const void* key) const;

  TimePoint deadline_ = kNoDeadline;
  std::shared_ptr<Cancellation> cancellation_;
  std::shared_ptr<const ValueNode> values_;
};

// Runs a function when a context is cancelled (not when its deadline passes), or at once if it has
// been. The function runs on the canceller's task under the context's lock: it may wake sleepers,
// set deadlines and cancel derived contexts, but must not wait. Once the hook is destroyed, the
// function is not running and never will.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> function);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  friend class CancelSource;

  std::shared_ptr<Context::Cancellation> cancellation_;
  std::function<void()> function_;
  CancelHook* previous_ = nullptr;
  CancelHook* next_ = nullptr;
};

// Owns a context that ends with its parent, on Cancel, or when the source is destroyed.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = {});
  ~CancelSource() { Cancel(); }

  const Context& context() const { return context_; }
  // From any task, any number of times. Never waits.
  void Cancel();

 private:
  static Context Derive(Context parent);

  Context context_;
  CancelHook parent_hook_;
};

// Fails with the context's error if that ends first.
Status Sleep(const Context& ctx, Duration duration);

}  // namespace kestrune
