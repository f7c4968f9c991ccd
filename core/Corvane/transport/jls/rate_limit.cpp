#include "core/Corvane/transport/jls/rate_limit.h"

namespace kestrune::jls {
namespace {

constexpr size_t kMaxBurst = 65536;
// What a link's queue would hold.
constexpr Duration kPacketSlack = std::chrono::milliseconds(50);

class RateLimitedConn final : public StreamLayer {
 public:
  RateLimitedConn(StreamPtr conn, uint64_t rate)
      : StreamLayer(std::move(conn)), reader_(rate), writer_(rate), burst_(BurstFor(rate)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    const Result<size_t> read = inner_->Read(buffer.first(std::min(buffer.size(), burst_)));
    if (read && *read > 0) TRY(reader_.Wait(closing_.context(), *read));
    return read;
  }

  Status Write(ByteView bytes) override {
    while (!bytes.empty()) {
      const ByteView piece = bytes.first(std::min(bytes.size(), burst_));
      TRY(writer_.Wait(closing_.context(), piece.size()));
      TRY(inner_->Write(piece));
      bytes = bytes.subspan(piece.size());
    }
    return {};
  }

  Status WriteParts(std::span<const ByteView> parts) override {
    for (const ByteView part : parts) TRY(Write(part));
    return {};
  }

  Status WaitReadable() override { return inner_->WaitReadable(); }

  void Close() override {
    closing_.Cancel();
    inner_->Close();
  }

 private:
  BitRateLimiter reader_;
  BitRateLimiter writer_;
  const size_t burst_;
  CancelSource closing_;
};

class RateLimitedPackets final : public PacketStreamWrapper {
 public:
  RateLimitedPackets(PacketStreamPtr packets, uint64_t rate)
      : PacketStreamWrapper(std::move(packets)), reader_(rate), writer_(rate) {}

  Result<Packet> ReadPacket() override {
    for (;;) {
      Packet packet = TRY(inner_->ReadPacket());
      if (reader_.Admit(packet.data.size(), kPacketSlack)) return packet;
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (!writer_.Admit(payload.size(), kPacketSlack)) return {};
    return inner_->WriteTo(payload, to);
  }

 private:
  BitRateLimiter reader_;
  BitRateLimiter writer_;
};

}  // namespace

Duration BitRateLimiter::Cost(size_t bytes) const {
  return std::chrono::duration_cast<Duration>(
      std::chrono::nanoseconds(bytes * 8'000'000'000 / rate_));
}

bool BitRateLimiter::Admit(size_t bytes, Duration slack) {
  const std::lock_guard lock(mutex_);
  const TimePoint now = Now();
  const TimePoint start = std::max(next_, now);
  if (start - now > slack) return false;
  next_ = start + Cost(bytes);
  return true;
}

Status BitRateLimiter::Wait(const Context& ctx, size_t bytes) {
  TimePoint start;
  {
    const std::lock_guard lock(mutex_);
    start = std::max(next_, Now());
    next_ = start + Cost(bytes);
  }
  const Duration delay = start - Now();
  return delay > Duration::zero() ? Sleep(ctx, delay) : Status();
}

size_t BurstFor(uint64_t bits_per_second) {
  return std::clamp<uint64_t>(bits_per_second / 800, 1, kMaxBurst);
}

StreamPtr NewRateLimitedConn(StreamPtr conn, uint64_t bits_per_second) {
  if (bits_per_second == 0) return conn;
  return std::make_shared<RateLimitedConn>(std::move(conn), bits_per_second);
}

PacketStreamPtr NewRateLimitedPackets(PacketStreamPtr packets, uint64_t bits_per_second) {
  if (bits_per_second == 0) return packets;
  return std::make_shared<RateLimitedPackets>(std::move(packets), bits_per_second);
}

}  // namespace kestrune::jls
