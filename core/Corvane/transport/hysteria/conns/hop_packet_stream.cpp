#include "core/Corvane/transport/hysteria/conns/hop_packet_stream.h"

#include "base/text.h"
#include "core/runtime/timer.h"
#include "core/wire/quic/connection.h"
#include "platform/random.h"

namespace kestrune::hysteria {
namespace {

Result<uint16_t> ParseOne(std::string_view text) {
  const Result<int64_t> value = ParseInt<int64_t>(text);
  if (!value || *value < 0 || *value > 65535) return Fail("invalid port");
  return static_cast<uint16_t>(*value);
}

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  for (const std::string_view item : Split(text, ",")) {
    if (item.find('-') == std::string_view::npos) {
      ports.push_back(TRY(ParseOne(item)));
      continue;
    }
    const std::vector<std::string_view> bounds = Split(item, "-");
    const Result<uint16_t> a = bounds.size() == 2 ? ParseOne(bounds[0]) : Fail("");
    const Result<uint16_t> b = bounds.size() == 2 ? ParseOne(bounds[1]) : Fail("");
    if (!a || !b) return Fail("invalid port range");
    for (uint32_t port = std::min(*a, *b); port <= std::max(*a, *b); ++port) {
      ports.push_back(static_cast<uint16_t>(port));
    }
  }
  if (ports.empty()) return Fail("invalid port");
  return ports;
}

HopPacketStream::HopPacketStream(HopOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<HopPacketStream>> HopPacketStream::New(const Context& ctx,
                                                              HopOptions options) {
  if (options.ports.empty()) return Fail("invalid port");
  std::shared_ptr<HopPacketStream> hop(new HopPacketStream(std::move(options)));
  hop->current_ = TRY(hop->options_.open(ctx));
  hop->index_ = platform::RandomBelow(hop->options_.ports.size());
  hop->Receive(hop->current_);
  return hop;
}

void HopPacketStream::StartHopping(std::weak_ptr<quic::Connection> connection) {
  const std::lock_guard lock(mutex_);
  if (closed_ || hopping_) return;
  hopping_ = true;
  connection_ = std::move(connection);
  const std::weak_ptr<HopPacketStream> weak = weak_from_this();
  // The task may first run after the stream has gone, so it keeps what it reads of it.
  const auto low = options_.min_interval.count();
  const auto high = std::max(low, options_.max_interval.count());
  tasks_.Spawn([weak, ctx = tasks_.context(), low, high] {
    for (;;) {
      if (!Sleep(ctx, Duration(platform::RandomBetween(low, high)))) return;
      const std::shared_ptr<HopPacketStream> self = weak.lock();
      if (!self) return;
      self->Hop();
    }
  });
}

void HopPacketStream::Receive(const PacketStreamPtr& socket) {
  tasks_.Spawn([received = received_, socket] {
    while (Result<Packet> packet = socket->ReadPacket()) {
      packet->addr = Source();
      // A reader that falls behind loses datagrams, as the network would.
      (void)received->TrySend(std::move(*packet));
    }
  });
}

void HopPacketStream::Hop() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  // Not under the lock, which every write takes: a socket through another proxy may take its time
  // to open. One that can't be had now is tried again at the next move.
  Result<PacketStreamPtr> fresh = options_.open(tasks_.context());
  if (!fresh) return;
  std::weak_ptr<quic::Connection> connection;
  PacketStreamPtr stale;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      (*fresh)->Close();
      return;
    }
    stale = std::exchange(previous_, std::exchange(current_, std::move(*fresh)));
    Receive(current_);
    index_ = platform::RandomBelow(options_.ports.size());
    connection = connection_;
  }
  if (stale) stale->Close();
  if (const std::shared_ptr<quic::Connection> moved = connection.lock()) moved->Ping();
}

Result<Packet> HopPacketStream::ReadPacket() {
  TimePoint deadline;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    deadline = read_deadline_;
  }
  Result<Packet> packet = received_->Receive(Context().WithDeadline(deadline));
  if (!packet && packet.error().Is(kErrChannelClosed)) return Fail(kErrClosed);
  if (!packet && deadline != kNoDeadline && Now() >= deadline) return Fail(kErrTimeout);
  return packet;
}

Status HopPacketStream::WriteTo(ByteView payload, const NetAddr&) {
  PacketStreamPtr socket;
  AddrPort to;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    socket = current_;
    to = {options_.server, options_.ports[index_]};
  }
  return socket->WriteTo(payload, to);
}

void HopPacketStream::Close() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (previous_) previous_->Close();
    if (current_) current_->Close();
  }
  received_->Close();
  tasks_.Cancel();
}

void HopPacketStream::SetReadDeadline(TimePoint deadline) {
  const std::lock_guard lock(mutex_);
  read_deadline_ = deadline;
}

NetAddr HopPacketStream::LocalAddr() const {
  const std::lock_guard lock(mutex_);
  return current_ ? current_->LocalAddr() : NetAddr();
}

}  // namespace kestrune::hysteria
