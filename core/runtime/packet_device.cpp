#include "core/runtime/packet_device.h"

#include "core/runtime/waitable_socket.h"

namespace kestrune {

using internal::WaitableSocket;

PacketDevice::PacketDevice(platform::SocketHandle handle, Call read, WriteCall write)
    : socket_(std::make_shared<WaitableSocket>(handle)),
      read_(std::move(read)),
      write_(std::move(write)) {}

PacketDevice::~PacketDevice() { socket_->Close(); }

Result<size_t> PacketDevice::Read(MutableBytes packet) {
  return socket_->Perform(WaitableSocket::kRead,
                          [&](platform::SocketHandle handle) { return read_(handle, packet); });
}

Result<std::optional<size_t>> PacketDevice::TryRead(MutableBytes packet) {
  bool none = false;
  const size_t count =
      TRY(socket_->Perform(WaitableSocket::kRead, [&](platform::SocketHandle handle) {
        platform::SocketResult result = read_(handle, packet);
        none = result.would_block;
        if (none) result = {};
        return result;
      }));
  if (none) return std::nullopt;
  return count;
}

Status PacketDevice::Write(ByteView packet) {
  TRY(socket_->Perform(WaitableSocket::kWrite,
                       [&](platform::SocketHandle handle) { return write_(handle, packet); }));
  return {};
}

Status PacketDevice::WaitReadable() { return socket_->Wait(WaitableSocket::kRead); }

void PacketDevice::Close() { socket_->Close(); }

}  // namespace kestrune
