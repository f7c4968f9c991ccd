/*
 * Passes deadlines, cancellation and values down through copies of a small object. A derived
 * context copies the deadline and shares the value chain; it shares the Cancellation too, unless
 * WithoutCancel drops it or a CancelSource makes a new one. That source hooks itself to its
 * parent, so a cancel runs down the tree from hook to hook.
 */
#include "core/runtime/context.h"

#include <atomic>

#include "core/runtime/wait_list.h"

namespace kestrune {

struct Context::Cancellation {
  bool IsCanceled() const { return when.load() != kNoDeadline; }

  std::atomic<TimePoint> when = kNoDeadline;
  std::mutex mutex;
  CancelHook* hooks = nullptr;
};

struct Context::ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> outer;
};

Context Context::WithDeadline(TimePoint deadline) const {
  Context derived = *this;
  derived.deadline_ = std::min(deadline_, deadline);
  return derived;
}

Context Context::WithoutCancel() const {
  Context derived;
  derived.values_ = values_;
  return derived;
}

Context Context::WithErasedValue(const void* key, std::shared_ptr<const void> value) const {
  Context derived = *this;
  // The new node goes in front of the shared chain, so it hides an outer value with the same key.
  derived.values_ = std::make_shared<ValueNode>(ValueNode{key, std::move(value), values_});
  return derived;
}

const void* Context::FindValue(const void* key) const {
  for (const ValueNode* node = values_.get(); node != nullptr; node = node->outer.get()) {
    if (node->key == key) return node->value.get();
  }
  return nullptr;
}

bool Context::IsDone() const {
  return (cancellation_ != nullptr && cancellation_->IsCanceled()) ||
         (deadline_ != kNoDeadline && deadline_ <= Now());
}

Status Context::Check() const {
  if (!IsDone()) return {};
  // Cancelled at second 3 with a deadline at 5, a check at 6 gives kErrCanceled; cancelled at 5 or
  // later, it gives kErrDeadlineExceeded.
  const bool canceled_first = cancellation_ != nullptr && cancellation_->when.load() < deadline_;
  return Fail(canceled_first ? kErrCanceled : kErrDeadlineExceeded);
}

void Context::Wait() const {
  Sleeper& sleeper = Sleeper::Current();
  const CancelHook hook(*this, [&] { sleeper.Wake(); });
  while (!IsDone()) sleeper.Park(deadline_);
}

CancelHook::CancelHook(const Context& ctx, std::function<void()> function)
    : cancellation_(ctx.cancellation_), function_(std::move(function)) {
  if (cancellation_ == nullptr) return;
  // Cancel sets the time under this lock too, so either it finds the hook in the list or the check
  // below sees the cancellation: the function runs once, not twice or not at all.
  std::lock_guard lock(cancellation_->mutex);
  next_ = std::exchange(cancellation_->hooks, this);
  if (next_ != nullptr) next_->previous_ = this;
  if (cancellation_->IsCanceled()) function_();
}

CancelHook::~CancelHook() {
  if (cancellation_ == nullptr) return;
  // Cancel holds this lock while it runs the hooks, so this waits for a running function to
  // return.
  std::lock_guard lock(cancellation_->mutex);
  (previous_ != nullptr ? previous_->next_ : cancellation_->hooks) = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
}

// The context must be made before the hook, which calls Cancel at once if the parent is cancelled
// already.
CancelSource::CancelSource(const Context& parent)
    : context_(Derive(parent)), parent_hook_(parent, [this] { Cancel(); }) {}

Context CancelSource::Derive(Context parent) {
  parent.cancellation_ = std::make_shared<Context::Cancellation>();
  return parent;
}

void CancelSource::Cancel() {
  // Held, because a task that the hooks wake may destroy this source at once.
  const std::shared_ptr<Context::Cancellation> cancellation = context_.cancellation_;
  std::lock_guard lock(cancellation->mutex);
  if (cancellation->IsCanceled()) return;
  cancellation->when = Now();
  for (CancelHook* hook = cancellation->hooks; hook != nullptr; hook = hook->next_) {
    hook->function_();
  }
}

Status Sleep(const Context& ctx, Duration duration) {
  ctx.WithTimeout(duration).Wait();
  // Asks the caller's context, not the one with the timeout, so that sleeping the full duration
  // counts as success.
  return ctx.Check();
}

}  // namespace kestrune
