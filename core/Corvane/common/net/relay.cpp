#include "core/Corvane/common/net/relay.h"

#include <atomic>

#include "base/scope_exit.h"
#include "core/runtime/task_group.h"

namespace kestrune {
namespace {

constexpr size_t kReadSize = 256 * 1024;

constinit std::atomic<int> max_read_length = 0;

size_t ReadSize() {
  const size_t limit = TCPMaxReadLength();
  return limit > 0 ? std::min(limit, kReadSize) : kReadSize;
}

void Forward(Stream& to, Stream& from) {
  ScopeExit close([&] { to.Close(); });
  if (Copy(to, from) && to.CloseWrite()) close.Dismiss();
}

}  // namespace

Result<uint64_t> Copy(Stream& to, Stream& from) {
  for (uint64_t copied = 0;;) {
    const Status readable = from.WaitReadable();
    Buffer buffer(readable ? ReadSize() : 0);
    const Result<size_t> count = readable ? from.Read(buffer) : Fail(readable.error());
    if (!count) return count.error().Is(kErrEof) ? Result<uint64_t>(copied) : Fail(count.error());
    if (*count > 0) TRY(to.Write(buffer.view().first(*count)));
    copied += *count;
  }
}

void Relay(Stream& left, Stream& right) {
  TaskGroup way_back;
  const ScopeExit finish([&] {
    left.Close();
    right.Close();
    way_back.Wait();
  });
  if (!way_back.Spawn([&] { Forward(left, right); })) return;
  Forward(right, left);
  way_back.Wait();
}

Status RelayContext(const Context& ctx, Stream& left, Stream& right) {
  const auto set_deadline = [&](TimePoint deadline) {
    left.SetDeadline(deadline);
    right.SetDeadline(deadline);
  };
  set_deadline(ctx.deadline());
  const CancelHook hook(ctx, [&] { set_deadline(kExpired); });
  Relay(left, right);
  return ctx.Check();
}

void SetTCPMaxReadLength(int length) { max_read_length = std::max(length, 0); }

int TCPMaxReadLength() { return max_read_length.load(std::memory_order_relaxed); }

}  // namespace kestrune
