#include "core/Corvane/common/net/relay.h"

#include <algorithm>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <optional>

#include "base/scope_exit.h"
#include "core/runtime/pass_through.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "platform/splice_pipe.h"

namespace kestrune {
namespace {

constexpr size_t kReadSize = 256 * 1024;
// A pipe costs more than a copy or two: it is only worth it once a connection carries bulk, which
// one that asks and answers rarely does.
constexpr uint64_t kSpliceAfter = 64 * 1024;

constinit std::atomic<int> max_read_length = 0;

size_t ReadSize() {
  const size_t limit = TCPMaxReadLength();
  return limit > 0 ? std::min(limit, kReadSize) : kReadSize;
}

// One side of a relay down to its TCP socket, where every layer above it lets bytes pass.
struct Beneath {
  static std::optional<Beneath> Find(Stream& stream) {
    Beneath found;
    for (StreamBase* layer = &stream; layer != nullptr; layer = layer->Upstream()) {
      if (auto* socket = dynamic_cast<SocketStream*>(layer)) {
        if (!socket->CanSplice()) return std::nullopt;
        found.socket = socket;
        return found;
      }
      auto* passing = dynamic_cast<PassThrough*>(layer);
      if (passing == nullptr) return std::nullopt;
      found.layers.push_back(passing);
    }
    return std::nullopt;
  }

  bool HoldsInput() const {
    return std::ranges::any_of(layers,
                               [](const PassThrough* layer) { return layer->HoldsInput(); });
  }

  SocketStream* socket = nullptr;
  // Outermost first. A connection has few, kept without an allocation of their own.
  boost::container::small_vector<PassThrough*, 4> layers;
};

// Gives false at the source's end.
Result<bool> CopyOnce(Stream& to, Stream& from, uint64_t& copied) {
  const Status readable = from.WaitReadable();
  Buffer buffer(readable ? ReadSize() : 0);
  const Result<size_t> count = readable ? from.Read(buffer) : Fail(readable.error());
  if (!count) return count.error().Is(kErrEof) ? Result<bool>(false) : Fail(count.error());
  if (*count > 0) TRY(to.Write(buffer.view().first(*count)));
  copied += *count;
  return true;
}

Result<uint64_t> CopyRest(Stream& to, Stream& from, uint64_t copied) {
  while (TRY(CopyOnce(to, from, copied))) {
  }
  return copied;
}

// Moves bytes socket to socket inside the system, and tells the layers above of each run. No pipe
// is held before the first bytes; where the system turns the sockets down, the bytes are copied.
Result<uint64_t> Splice(Stream& to, Stream& from, const Beneath& sink, const Beneath& source,
                        uint64_t copied) {
  TRY(from.WaitReadable());
  Result<platform::SplicePipe> pipe = platform::SplicePipe::Open(ReadSize());
  if (!pipe) return CopyRest(to, from, copied);
  for (bool first = true;; first = false) {
    const Result<size_t> count = source.socket->ReadInto(*pipe, ReadSize());
    if (!count) {
      if (count.error().Is(kErrEof)) return copied;
      if (first && count.error().Is(kErrUnsupported)) return CopyRest(to, from, copied);
      return Fail(count.error());
    }
    for (PassThrough* layer : source.layers) layer->PassedIn(*count);
    TRY(sink.socket->WriteFrom(*pipe));
    for (PassThrough* layer : sink.layers) layer->PassedOut(*count);
    copied += *count;
  }
}

void Forward(Stream& to, Stream& from) {
  ScopeExit close([&] { to.Close(); });
  if (Copy(to, from) && to.CloseWrite()) close.Dismiss();
}

}  // namespace

Result<uint64_t> Copy(Stream& to, Stream& from) {
  const std::optional<Beneath> source = Beneath::Find(from);
  const std::optional<Beneath> sink = source ? Beneath::Find(to) : std::nullopt;
  uint64_t copied = 0;
  // Bytes that a layer read ahead go first, the usual way.
  while (!sink || copied < kSpliceAfter || source->HoldsInput()) {
    if (!TRY(CopyOnce(to, from, copied))) return copied;
  }
  return Splice(to, from, *sink, *source, copied);
}

void Relay(Stream& left, Stream& right) {
  // A connection may now wait for hours, and needs none of what its handshake went through.
  ReleaseUnusedStackWhenIdle();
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
