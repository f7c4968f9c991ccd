// Where the stack's IP packets come from and go: a TUN adapter, a tunnel that carries packets, or
// an in-memory pair for tests.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/runtime/buffer.h"

namespace kestrune::ipstack {

// A packet is one whole IPv4 or IPv6 datagram, with no link-layer header. One task reads and one
// writes at a time; Close may be called from any task and wakes a pending read.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Waits for the next packet. Fails with kErrClosed after Close.
  virtual Result<Buffer> ReadPacket() = 0;
  // Waits for the next packet and gives it with those that followed it at once, up to the span's
  // size, for a device that can hand over several in one go. Gives their count.
  virtual Result<size_t> ReadPackets(std::span<Buffer> packets) {
    packets[0] = TRY(ReadPacket());
    return size_t{1};
  }
  // A packet that the device can't take just now may be dropped, as a link would; only a device
  // that is gone fails.
  virtual Status WritePacket(ByteView packet) = 0;
  // As WritePacket, for a packet that the caller gives up: a device that queues packets keeps it
  // as it is, rather than a copy.
  virtual Status WriteOwnedPacket(Buffer packet) { return WritePacket(packet.view()); }
  virtual Status WritePackets(std::span<const ByteView> packets) {
    for (const ByteView packet : packets) TRY(WritePacket(packet));
    return {};
  }
  // As WritePackets, for packets that the caller gives up and that may be moved from.
  virtual Status WriteOwnedPackets(std::span<Buffer> packets) {
    std::vector<ByteView> views;
    views.reserve(packets.size());
    for (const Buffer& packet : packets) views.push_back(packet.view());
    return WritePackets(views);
  }
  virtual void Close() = 0;

  // The largest packet that the device carries, IP header included.
  virtual size_t Mtu() const = 0;
  // A device that cuts TCP segments itself, as an adapter with offloads does, also takes TCP
  // packets of up to this size and cuts them into pieces of the largest payload that the MTU
  // allows beside their headers. 0 for a device that doesn't.
  virtual size_t SegmentLimit() const { return 0; }
};
using PacketDevicePtr = std::shared_ptr<PacketDevice>;

// What a device pair does with a packet written while its direction's queue is full.
enum class WhenFull {
  kDrop,  // loses it, as a link would
  // Waits for room, or for either end to close: for two parts of one program whose traffic comes
  // paced already, as from a tunnel that is itself reliable, where a loss would only slow it.
  kWait,
};

// Two devices joined back to back: what one writes, the other reads. Each direction queues up to
// `queue` packets. A packet written after the reader has closed is lost.
std::pair<PacketDevicePtr, PacketDevicePtr> MakeDevicePair(size_t mtu = 1500, size_t queue = 1024,
                                                           WhenFull when_full = WhenFull::kDrop);

}  // namespace kestrune::ipstack
