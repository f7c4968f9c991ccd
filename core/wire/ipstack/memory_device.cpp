#include <atomic>

#include "core/runtime/channel.h"
#include "core/wire/ipstack/device.h"
#include "core/wire/ipstack/packet_queue.h"

namespace kestrune::ipstack {
namespace {

class MemoryDevice final : public PacketDevice {
 public:
  MemoryDevice(std::shared_ptr<Channel<Buffer>> in, std::shared_ptr<Channel<Buffer>> out,
               size_t mtu)
      : in_(std::move(in)), out_(std::move(out)), mtu_(mtu) {}
  ~MemoryDevice() override { Close(); }

  Result<Buffer> ReadPacket() override {
    Result<Buffer> packet = in_->Receive();
    if (!packet) return Fail(kErrClosed);
    return packet;
  }

  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    return ipstack::ReceivePackets(*in_, packets);
  }

  Status WritePacket(ByteView packet) override {
    if (closed_) return Fail(kErrClosed);
    if (packet.size() > mtu_) return Fail(kErrMessageTooLong);
    // A full queue or a peer that is gone loses the packet, as a link would.
    (void)out_->TrySend(Buffer::CopyOf(packet));
    return {};
  }

  Status WriteOwnedPacket(Buffer packet) override {
    if (closed_) return Fail(kErrClosed);
    if (packet.size() > mtu_) return Fail(kErrMessageTooLong);
    (void)out_->TrySend(std::move(packet));
    return {};
  }

  // Queued in one go, so that a reader that waits is woken once for all of them. One too long is
  // refused, and the others still go.
  Status WriteOwnedPackets(std::span<Buffer> packets) override {
    if (closed_) return Fail(kErrClosed);
    size_t fit = 0;
    for (Buffer& packet : packets) {
      if (packet.size() > mtu_) continue;
      if (&packet != &packets[fit]) packets[fit] = std::move(packet);
      ++fit;
    }
    (void)out_->TrySendMany(packets.first(fit));
    if (fit < packets.size()) return Fail(kErrMessageTooLong);
    return {};
  }

  void Close() override {
    closed_ = true;
    in_->Close();
  }

  size_t Mtu() const override { return mtu_; }

 private:
  const std::shared_ptr<Channel<Buffer>> in_;
  const std::shared_ptr<Channel<Buffer>> out_;
  const size_t mtu_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

std::pair<PacketDevicePtr, PacketDevicePtr> MakeDevicePair(size_t mtu, size_t queue) {
  auto forward = std::make_shared<Channel<Buffer>>(queue);
  auto backward = std::make_shared<Channel<Buffer>>(queue);
  return {std::make_shared<MemoryDevice>(backward, forward, mtu),
          std::make_shared<MemoryDevice>(forward, backward, mtu)};
}

}  // namespace kestrune::ipstack
