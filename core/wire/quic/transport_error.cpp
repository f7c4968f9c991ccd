#include "core/wire/quic/transport_error.h"

#include <array>

namespace kestrune::quic {
namespace {

// The codes as ErrorCodes, so that Error::Is finds them in a chain of causes.
constexpr std::array<ErrorCode, 0x12> kCodes = {{
    {"quic: no error"},
    {"quic: internal error"},
    {"quic: connection refused"},
    {"quic: flow control error"},
    {"quic: stream limit error"},
    {"quic: stream state error"},
    {"quic: final size error"},
    {"quic: frame encoding error"},
    {"quic: transport parameter error"},
    {"quic: connection id limit error"},
    {"quic: protocol violation"},
    {"quic: invalid token"},
    {"quic: application error"},
    {"quic: crypto buffer exceeded"},
    {"quic: key update error"},
    {"quic: aead limit reached"},
    {"quic: no viable path"},
    {"quic: version negotiation error"},
}};

}  // namespace

Failure Violation(TransportCode code, std::string_view reason) {
  const auto number = static_cast<uint64_t>(code);
  const ErrorCode error = number < kCodes.size() ? kCodes[number] : kCodes[1];
  return Fail(Error(error, fmt::format("{}: {}", error.text, reason)));
}

uint64_t TransportCodeOf(const Error& error) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (error.Is(kCodes[i])) return i;
  }
  return static_cast<uint64_t>(TransportCode::kInternalError);
}

std::string_view TransportCodeName(uint64_t code) {
  if (code < kCodes.size()) return kCodes[code].text;
  if (code >= 0x100 && code <= 0x1ff) return "quic: crypto error";
  return "quic: unknown error";
}

}  // namespace kestrune::quic
