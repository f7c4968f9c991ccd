#include <atomic>

#include "core/runtime/channel.h"
#include "core/runtime/context.h"
#include "core/wire/ipstack/device.h"
#include "core/wire/ipstack/packet_queue.h"

namespace kestrune::ipstack {
namespace {

class MemoryDevice final : public PacketDevice {
 public:
  MemoryDevice(std::shared_ptr<Channel<Buffer>> in, std::shared_ptr<Channel<Buffer>> out,
               size_t mtu, WhenFull when_full)
      : in_(std::move(in)), out_(std::move(out)), mtu_(mtu), when_full_(when_full) {}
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
    Buffer copy = Buffer::CopyOf(packet);
    return Queue(std::span(&copy, 1));
  }

  Status WriteOwnedPacket(Buffer packet) override {
    if (closed_) return Fail(kErrClosed);
    if (packet.size() > mtu_) return Fail(kErrMessageTooLong);
    return Queue(std::span(&packet, 1));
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
    TRY(Queue(packets.first(fit)));
    if (fit < packets.size()) return Fail(kErrMessageTooLong);
    return {};
  }

  void Close() override {
    closed_ = true;
    closing_.Cancel();
    in_->Close();
  }

  size_t Mtu() const override { return mtu_; }

 private:
  // What doesn't fit is lost, or waited for room for, as the pair was made.
  Status Queue(std::span<Buffer> packets) {
    const size_t queued = out_->TrySendMany(packets);
    if (when_full_ == WhenFull::kDrop) return {};
    for (Buffer& packet : packets.subspan(queued)) {
      // A reader that is gone loses the packet.
      if (!out_->Send(closing_.context(), std::move(packet))) {
        return closed_ ? Fail(kErrClosed) : Status();
      }
    }
    return {};
  }

  const std::shared_ptr<Channel<Buffer>> in_;
  const std::shared_ptr<Channel<Buffer>> out_;
  const size_t mtu_;
  const WhenFull when_full_;
  std::atomic<bool> closed_ = false;
  CancelSource closing_;  // wakes a write that waits for room
};

}  // namespace

std::pair<PacketDevicePtr, PacketDevicePtr> MakeDevicePair(size_t mtu, size_t queue,
                                                           WhenFull when_full) {
  auto forward = std::make_shared<Channel<Buffer>>(queue);
  auto backward = std::make_shared<Channel<Buffer>>(queue);
  return {std::make_shared<MemoryDevice>(backward, forward, mtu, when_full),
          std::make_shared<MemoryDevice>(forward, backward, mtu, when_full)};
}

}  // namespace kestrune::ipstack
