// A device that delivers whole packets, such as the TUN adapter or the routing socket, made
// waitable for tasks. It takes over the handle, which it closes. One reader and one writer at a
// time; Close from any task wakes them.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/socket.h"

namespace kestrune {

namespace internal {
class WaitableSocket;
}

class PacketDevice {
 public:
  // The calls never block; they say when they would.
  using Call = std::function<platform::SocketResult(platform::SocketHandle, MutableBytes)>;
  using WriteCall = std::function<platform::SocketResult(platform::SocketHandle, ByteView)>;

  PacketDevice(platform::SocketHandle handle, Call read, WriteCall write);
  ~PacketDevice();

  // Waits for one packet; fails with kErrClosed after Close.
  Result<size_t> Read(MutableBytes packet);
  // One packet if there is one already, without waiting.
  Result<std::optional<size_t>> TryRead(MutableBytes packet);
  Status Write(ByteView packet);
  // Until there is something to read.
  Status WaitReadable();
  void Close();

 private:
  std::shared_ptr<internal::WaitableSocket> socket_;
  Call read_;
  WriteCall write_;
};

}  // namespace kestrune
