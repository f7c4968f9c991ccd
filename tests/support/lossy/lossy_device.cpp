#include "tests/support/lossy/lossy_device.h"

#include <mutex>

#include "platform/random.h"

namespace kestrune::test {
namespace {

class LossyDevice final : public ipstack::PacketDevice {
 public:
  LossyDevice(ipstack::PacketDevicePtr inner, int loss, int reorder)
      : inner_(std::move(inner)), loss_(loss), reorder_(reorder) {}
  Result<Buffer> ReadPacket() override { return inner_->ReadPacket(); }
  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    return inner_->ReadPackets(packets);
  }
  Status WritePacket(ByteView packet) override {
    std::lock_guard lock(mutex_);
    if (loss_ > 0 && platform::RandomBelow(loss_) == 0) return {};
    if (held_.empty() && reorder_ > 0 && platform::RandomBelow(reorder_) == 0) {
      held_ = Buffer::CopyOf(packet);
      return {};
    }
    TRY(inner_->WritePacket(packet));
    if (held_.empty()) return {};
    const Buffer held = std::move(held_);
    return inner_->WritePacket(held.view());
  }
  void Close() override { inner_->Close(); }
  size_t Mtu() const override { return inner_->Mtu(); }

 private:
  const ipstack::PacketDevicePtr inner_;
  const int loss_;
  const int reorder_;
  std::mutex mutex_;
  Buffer held_;
};

}  // namespace

ipstack::PacketDevicePtr WithLoss(ipstack::PacketDevicePtr device, int loss, int reorder) {
  return std::make_shared<LossyDevice>(std::move(device), loss, reorder);
}

}  // namespace kestrune::test
