/*
 * Wraps a packet device and spoils its traffic at random, in either direction. Writes may be
 * dropped, held back behind a later one or doubled; reads may be dropped or doubled. A loss is
 * reported as success, as on a real network. Writers share a lock because of the one packet held
 * back.
 */
#include "tests/support/lossy/lossy_device.h"

#include <deque>
#include <mutex>

#include "platform/random.h"

namespace kestrune::test {
namespace {

class LossyDevice final : public ipstack::PacketDevice {
 public:
  LossyDevice(ipstack::PacketDevicePtr inner, int loss, int reorder, int duplicate, int read_loss,
              int read_duplicate)
      : inner_(std::move(inner)),
        loss_(loss),
        reorder_(reorder),
        duplicate_(duplicate),
        read_loss_(read_loss),
        read_duplicate_(read_duplicate) {}
  Result<Buffer> ReadPacket() override {
    Buffer packet;
    TRY(ReadPackets(std::span(&packet, 1)));
    return packet;
  }
  // One task reads, so the copies waiting to be read again need no lock.
  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    size_t count = 0;
    // Goes round again when every packet of a read was lost, so success never comes with a count
    // of 0 for a span that has room.
    while (count == 0) {
      for (; count < packets.size() && !copies_.empty(); ++count) {
        packets[count] = std::move(copies_.front());
        copies_.pop_front();
      }
      if (count > 0) break;
      const size_t read = TRY(inner_->ReadPackets(packets));
      for (size_t i = 0; i < read; ++i) {
        // One in `read_loss_`: with 1 the draw is always 0 and every packet is lost.
        if (read_loss_ > 0 && platform::RandomBelow(read_loss_) == 0) continue;
        // The copy comes with the next read, just behind the packets that came with this one.
        if (read_duplicate_ > 0 && platform::RandomBelow(read_duplicate_) == 0) {
          // Copied before the move below can empty the slot.
          copies_.push_back(Buffer::CopyOf(packets[i].view()));
        }
        // Closes the gaps that losses leave. If the second of three is lost, the third moves into
        // its slot and the count is 2.
        if (count != i) packets[count] = std::move(packets[i]);
        ++count;
      }
    }
    return count;
  }
  Status WritePacket(ByteView packet) override {
    std::lock_guard lock(mutex_);
    if (loss_ > 0 && platform::RandomBelow(loss_) == 0) return {};
    // Only one packet is held at a time. It stays until another write gets past the loss.
    if (held_.empty() && reorder_ > 0 && platform::RandomBelow(reorder_) == 0) {
      // A copy, since the view is the caller's.
      held_ = Buffer::CopyOf(packet);
      return {};
    }
    TRY(inner_->WritePacket(packet));
    if (duplicate_ > 0 && platform::RandomBelow(duplicate_) == 0) TRY(inner_->WritePacket(packet));
    if (held_.empty()) return {};
    // Sent after any duplicate: with A held and B doubled, the inner device gets B, B, A. The move
    // empties the slot for the next one.
    const Buffer held = std::move(held_);
    return inner_->WritePacket(held.view());
  }
  void Close() override { inner_->Close(); }
  size_t Mtu() const override { return inner_->Mtu(); }

 private:
  const ipstack::PacketDevicePtr inner_;
  const int loss_;
  const int reorder_;
  const int duplicate_;
  const int read_loss_;
  const int read_duplicate_;
  std::mutex mutex_;
  Buffer held_;
  std::deque<Buffer> copies_;
};

}  // namespace

ipstack::PacketDevicePtr WithLoss(ipstack::PacketDevicePtr device, int loss, int reorder,
                                  int duplicate) {
  return std::make_shared<LossyDevice>(std::move(device), loss, reorder, duplicate, 0, 0);
}

ipstack::PacketDevicePtr WithReadLoss(ipstack::PacketDevicePtr device, int loss, int duplicate) {
  return std::make_shared<LossyDevice>(std::move(device), 0, 0, 0, loss, duplicate);
}

}  // namespace kestrune::test
