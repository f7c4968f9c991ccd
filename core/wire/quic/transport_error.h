// The transport's own error codes, as failures that carry them: a violation found anywhere in the
// connection fails with one of these, and the connection closes with its number.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kestrune::quic {

enum class TransportCode : uint64_t {
  kNoError = 0x00,
  kInternalError = 0x01,
  kConnectionRefused = 0x02,
  kFlowControlError = 0x03,
  kStreamLimitError = 0x04,
  kStreamStateError = 0x05,
  kFinalSizeError = 0x06,
  kFrameEncodingError = 0x07,
  kTransportParameterError = 0x08,
  kConnectionIdLimitError = 0x09,
  kProtocolViolation = 0x0a,
  kInvalidToken = 0x0b,
  kApplicationError = 0x0c,
  kCryptoBufferExceeded = 0x0d,
  kKeyUpdateError = 0x0e,
  kAeadLimitReached = 0x0f,
  kNoViablePath = 0x10,
  kVersionNegotiationError = 0x11,
  kCryptoError = 0x100,  // plus the TLS alert
};

// A failure whose text starts with the code's name.
Failure Violation(TransportCode code, std::string_view reason);
// The code in a failure, or kInternalError when it carries none.
uint64_t TransportCodeOf(const Error& error);
std::string_view TransportCodeName(uint64_t code);

}  // namespace kestrune::quic
