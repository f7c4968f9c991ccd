// The adapter's packets for a stack: through the sockets' waiting where the adapter has a handle
// for it, else through the adapter's own wait on the blocking pool. One reader and one writer at a
// time; Close from any task ends a pending read.
#pragma once

#include <atomic>
#include <optional>

#include "core/runtime/packet_device.h"
#include "platform/tun.h"

namespace kestrune::tun {

class DeviceIo {
 public:
  // Takes the adapter's handle; the adapter must outlive this.
  explicit DeviceIo(platform::TunDevice& adapter);

  // A packet with its offload header, where the adapter has one.
  Result<size_t> Read(MutableBytes packet);
  // A packet that has arrived already, if any.
  Result<std::optional<size_t>> TryRead(MutableBytes packet);
  Status Write(ByteView packet);
  void Close();

 private:
  platform::TunDevice& adapter_;
  std::optional<PacketDevice> device_;
  std::atomic<bool> closed_ = false;
};

}  // namespace kestrune::tun
