#include "core/Corvane/listener/tun/user_stack.h"

#include <algorithm>

#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/listener/tun/device_io.h"
#include "core/Corvane/listener/tun/ping_flows.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/task.h"
#include "core/wire/ipstack/packet/packet.h"

namespace kestrune::tun {
namespace {

// The adapter as the user stack's device. The stack reads and writes whole packets, without the
// offload header that the adapter may put before them.
class AdapterDevice final : public ipstack::PacketDevice {
 public:
  AdapterDevice(platform::TunDevice& adapter, size_t mtu, std::function<void()> lost)
      : io_(adapter), offset_(adapter.packet_offset()), mtu_(mtu), lost_(std::move(lost)) {}

  Result<Buffer> ReadPacket() override {
    Buffer packet = MakeBuffer();
    const Result<size_t> size = io_.Read(packet.span());
    if (!size) return Lost(size.error());
    return Unframe(std::move(packet), *size);
  }

  // What has arrived by the time the first packet is read goes to the stack as one batch.
  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    packets[0] = TRY(ReadPacket());
    size_t count = 1;
    while (count < packets.size()) {
      Buffer packet = MakeBuffer();
      const Result<std::optional<size_t>> size = io_.TryRead(packet.span());
      if (!size) return Lost(size.error());
      if (!*size) break;
      packets[count++] = Unframe(std::move(packet), **size);
    }
    return count;
  }

  Status WritePacket(ByteView packet) override {
    if (offset_ == 0) return io_.Write(packet);
    // One writer at a time, so one frame serves them all. Its header is zero but before a TCP
    // packet of several segments.
    if (framed_.size() < offset_ + packet.size()) framed_.resize(offset_ + packet.size());
    const MutableBytes header = MutableBytes(framed_).first(offset_);
    std::fill(header.begin(), header.end(), uint8_t{0});
    if (packet.size() > mtu_) MarkSegments(header, packet);
    CopyBytes(MutableBytes(framed_).subspan(offset_), packet);
    return io_.Write(ByteView(framed_).first(offset_ + packet.size()));
  }

  void Close() override {
    closed_ = true;
    io_.Close();
  }
  size_t Mtu() const override { return mtu_; }
  size_t SegmentLimit() const override { return offset_ > 0 ? 65535 : 0; }

 private:
  // A read that fails ends the stack's reading, and with it TUN mode: unless the stack is closing,
  // the adapter has gone, or broken, under it, which the user is to learn.
  Failure Lost(const Error& error) {
    if (!closed_) {
      log::Errorln("[TUN] read packet: {}", error);
      if (lost_ && !lost_reported_.exchange(true)) lost_();
    }
    return Fail(error);
  }

  // An adapter that offloads hands over TCP segments of up to 64 KiB.
  Buffer MakeBuffer() const { return Buffer(offset_ + (offset_ > 0 ? 65535 : mtu_)); }

  // The stack makes these with an IPv4 header of 20 bytes and no IPv6 extension headers.
  void MarkSegments(MutableBytes header, ByteView packet) const {
    const bool ipv6 = packet[0] >> 4 == 6;
    const size_t ip = ipv6 ? 40 : 20;
    if (packet.size() < ip + 20 || packet[ipv6 ? 6 : 9] != ipstack::kProtocolTcp) return;
    const size_t headers = ip + (packet[ip + 12] >> 4) * 4;
    if (headers >= mtu_) return;
    platform::MarkSegmented(header, ipv6, headers, mtu_ - headers);
  }

  Buffer Unframe(Buffer packet, size_t size) const {
    packet.Truncate(size);
    if (offset_ == 0) return packet;
    if (size < offset_) return Buffer();
    FinishOffloadedChecksum(packet.view().first(offset_), packet.span().subspan(offset_));
    packet.Advance(offset_);
    return packet;
  }

  DeviceIo io_;
  const size_t offset_;
  const size_t mtu_;
  const std::function<void()> lost_;
  Bytes framed_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> lost_reported_ = false;
};

// The stack, for its handlers, which it may call before the code that started it has it.
using StackCell = TypedValue<std::weak_ptr<ipstack::Stack>>;

// The replies of a UDP flow, sent by the stack as from the address that the client asked.
class StackReplies final : public WriteBacker {
 public:
  StackReplies(std::shared_ptr<const StackCell> stack, const AddrPort& client,
               const AddrPort& target)
      : stack_(std::move(stack)), client_(client), target_(target) {}

  Status WriteBack(ByteView payload, const NetAddr& from) override {
    const ipstack::StackPtr stack = stack_->Load().lock();
    if (stack == nullptr) return Fail(kErrClosed);
    AddrPort source = from.IsEndpoint() ? from.endpoint().Unmap() : target_;
    if (source.addr.Is4() != client_.addr.Is4()) source = target_;
    return stack->WriteUdp(payload, source, client_);
  }

 private:
  const std::shared_ptr<const StackCell> stack_;
  const AddrPort client_;
  const AddrPort target_;
};

// The ICMP message of an echo request, as a socket sends it.
Bytes EchoMessage(const ipstack::EchoRequest& request) {
  const bool ipv6 = request.destination.Is6();
  Bytes message = {uint8_t(ipv6 ? 128 : 8),
                   0,
                   0,
                   0,
                   uint8_t(request.identifier >> 8),
                   uint8_t(request.identifier),
                   uint8_t(request.sequence >> 8),
                   uint8_t(request.sequence)};
  message.insert(message.end(), request.payload.begin(), request.payload.end());
  const uint16_t checksum = ipstack::ChecksumFinish(ipstack::ChecksumAdd(0, message));
  message[2] = uint8_t(checksum >> 8);
  message[3] = uint8_t(checksum);
  return message;
}

class UserStack final : public Stack {
 public:
  explicit UserStack(StackOptions options) : options_(std::move(options)) {}
  ~UserStack() override { Close(); }

  Status Start() override {
    const size_t mtu = options_.driver.mtu;
    stack_ = TRY(StartUserStack(
        std::make_shared<AdapterDevice>(*options_.device, mtu, options_.lost), options_));
    return {};
  }

  void Close() override {
    if (stack_ == nullptr) return;
    std::exchange(stack_, nullptr)->Close();
    options_.handler->Close();
  }

 private:
  const StackOptions options_;
  ipstack::StackPtr stack_;
};

}  // namespace

void FinishOffloadedChecksum(ByteView offload_header, MutableBytes packet) {
  if (const auto place = platform::UnfinishedChecksum(offload_header)) {
    ipstack::FinishChecksum(packet, place->start, place->offset);
  }
}

Result<ipstack::StackPtr> StartUserStack(ipstack::PacketDevicePtr device,
                                         const StackOptions& options) {
  const std::shared_ptr<const Handler> handler = options.handler;
  const auto pings = std::make_shared<PingFlows>(handler, options.icmp_timeout);
  // The handlers need the stack, which is made with them.
  const auto self = std::make_shared<StackCell>();
  ipstack::StackOptions settings{
      .accept_tcp =
          [handler](StreamPtr conn) {
            const AddrPort destination = conn->LocalAddr().endpoint();
            handler->NewConnection(conn, destination);
          },
      .handle_udp =
          [handler, self, eim = options.endpoint_independent_nat,
           idle = options.udp_timeout](ipstack::UdpDatagram datagram) {
            std::string key = eim ? datagram.source.ToString()
                                  : fmt::format("{}-{}", datagram.source, datagram.destination);
            auto replies =
                std::make_shared<StackReplies>(self, datagram.source, datagram.destination);
            handler->NewPacket(std::move(datagram.payload), datagram.source, datagram.destination,
                               std::move(key), std::move(replies), idle);
          },
      .handle_echo =
          [pings, self](ipstack::EchoRequest& request) {
            Spawn(
                [pings, self, request = std::move(request)] {
                  const PingFlows::Outcome outcome =
                      pings->Answer(request.destination.Is6(), request.source, request.destination,
                                    EchoMessage(request));
                  const ipstack::StackPtr stack = self->Load().lock();
                  if (stack != nullptr && (outcome.local || outcome.reply)) {
                    (void)stack->WriteEchoReply(request);
                  }
                },
                Placement::kNextLoop);
            return ipstack::EchoVerdict::kTaken;
          },
      .mtu = options.driver.mtu,
      .udp_endpoint_independent = options.endpoint_independent_nat,
  };
  ipstack::StackPtr stack = TRY(ipstack::Stack::Start(std::move(device), std::move(settings)));
  self->Store(stack);
  return stack;
}

Result<std::unique_ptr<Stack>> NewUserStack(StackOptions options) {
  return std::make_unique<UserStack>(std::move(options));
}

}  // namespace kestrune::tun
