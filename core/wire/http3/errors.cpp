#include "core/wire/http3/errors.h"

#include <utility>

#include "core/wire/http3/qpack.h"

namespace kestrune::http3 {

uint64_t ApplicationCode(const Error& error) {
  static constexpr std::pair<ErrorCode, uint64_t> kCodes[] = {
      {kErrGeneralProtocol, 0x101},
      {kErrInternal, 0x102},
      {kErrStreamCreation, 0x103},
      {kErrClosedCriticalStream, 0x104},
      {kErrFrameUnexpected, 0x105},
      {kErrFrame, 0x106},
      {kErrExcessiveLoad, 0x107},
      {kErrId, 0x108},
      {kErrSettings, 0x109},
      {kErrMissingSettings, 0x10a},
      {kErrRequestRejected, 0x10b},
      {kErrRequestCancelled, 0x10c},
      {kErrRequestIncomplete, 0x10d},
      {kErrMessage, 0x10e},
      {kErrConnect, 0x10f},
      {kErrDatagram, 0x33},
      {kErrQpackDecompressionFailed, 0x200},
      {kErrQpackEncoderStream, 0x201},
      {kErrQpackDecoderStream, 0x202},
      {kErrFieldSectionTooLarge, 0x200},
  };
  for (const auto& [code, value] : kCodes) {
    if (error.Is(code)) return value;
  }
  return 0x102;
}

}  // namespace kestrune::http3
