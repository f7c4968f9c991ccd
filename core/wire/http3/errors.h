// How HTTP/3 fails, each kind with the code that goes to the peer when a stream or the connection
// ends over it.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace kestrune::http3 {

inline constexpr ErrorCode kErrGeneralProtocol{"http3: general protocol error"};
inline constexpr ErrorCode kErrInternal{"http3: internal error"};
inline constexpr ErrorCode kErrStreamCreation{"http3: stream creation error"};
inline constexpr ErrorCode kErrClosedCriticalStream{"http3: closed critical stream"};
inline constexpr ErrorCode kErrFrameUnexpected{"http3: frame unexpected"};
inline constexpr ErrorCode kErrFrame{"http3: frame error"};
inline constexpr ErrorCode kErrExcessiveLoad{"http3: excessive load"};
inline constexpr ErrorCode kErrId{"http3: id error"};
inline constexpr ErrorCode kErrSettings{"http3: settings error"};
inline constexpr ErrorCode kErrMissingSettings{"http3: missing settings"};
inline constexpr ErrorCode kErrRequestRejected{"http3: request rejected"};
inline constexpr ErrorCode kErrRequestCancelled{"http3: request cancelled"};
inline constexpr ErrorCode kErrRequestIncomplete{"http3: request incomplete"};
inline constexpr ErrorCode kErrMessage{"http3: message error"};
inline constexpr ErrorCode kErrConnect{"http3: connect error"};
inline constexpr ErrorCode kErrDatagram{"http3: datagram error"};

inline constexpr uint64_t kNoError = 0x100;

// The code for the peer of an error that carries one of the kinds above or of QPACK's, else that
// of an internal error.
uint64_t ApplicationCode(const Error& error);

// Reserved values that carry no meaning, which peers must ignore: 0x1f·N + 0x21.
inline bool IsGrease(uint64_t value) { return value >= 0x21 && (value - 0x21) % 0x1f == 0; }

}  // namespace kestrune::http3
