#include "platform/splice_pipe.h"

namespace kestrune::platform {

// Windows has no way to move bytes between sockets inside the system, so a relay copies them.
Result<SplicePipe> SplicePipe::Open(size_t) { return Fail(kErrUnsupported); }

void SplicePipe::Close() {}

SocketResult SplicePipe::Fill(SocketHandle, size_t) {
  return {.error = std::make_error_code(std::errc::operation_not_supported)};
}

SocketResult SplicePipe::Drain(SocketHandle) {
  return {.error = std::make_error_code(std::errc::operation_not_supported)};
}

}  // namespace kestrune::platform
