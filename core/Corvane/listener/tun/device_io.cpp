/*
 * Moves packets between a tunnel adapter and its stack along one of two paths, chosen once in the
 * constructor: a PacketDevice if the adapter gave up a handle, otherwise direct calls on the
 * adapter, where `closed_` is what ends reading and writing.
 */
#include "core/Corvane/listener/tun/device_io.h"

#include "core/runtime/blocking.h"

namespace kestrune::tun {
namespace {

// Close only sets a flag on the adapter path, so this bounds how long a waiting Read takes to
// notice it.
constexpr std::chrono::milliseconds kBlockingWait{250};

}  // namespace

DeviceIo::DeviceIo(platform::TunDevice& adapter) : adapter_(adapter) {
  const platform::SocketHandle handle = adapter.ReleaseHandle();
  if (handle != platform::kNoSocket) {
    device_.emplace(handle, platform::ReadDevicePacket, platform::WriteDevicePacket);
  }
}

Result<size_t> DeviceIo::Read(MutableBytes packet) {
  if (device_) return device_->Read(packet);
  while (!closed_) {
    const platform::SocketResult read = adapter_.Read(packet);
    if (read.error) return Fail(Error::FromSystem(read.error));
    if (!read.would_block) return read.count;
    // A wait that ends promises no packet, so the loop checks `closed_` and reads again.
    TRY(RunBlocking([&] { return adapter_.WaitReadable(kBlockingWait); }));
  }
  return Fail(kErrClosed);
}

Result<std::optional<size_t>> DeviceIo::TryRead(MutableBytes packet) {
  if (device_) return device_->TryRead(packet);
  if (closed_) return Fail(kErrClosed);
  const platform::SocketResult read = adapter_.Read(packet);
  if (read.error) return Fail(Error::FromSystem(read.error));
  if (read.would_block) return std::nullopt;
  return read.count;
}

Status DeviceIo::Write(ByteView packet) {
  if (device_) return device_->Write(packet);
  if (closed_) return Fail(kErrClosed);
  const platform::SocketResult written = adapter_.Write(packet);
  if (written.error) return Fail(Error::FromSystem(written.error));
  return {};
}

void DeviceIo::Close() {
  closed_ = true;
  if (device_) device_->Close();
}

}  // namespace kestrune::tun
