// Alerts, and errors that remember which alert the peer is owed for them.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace kestrune::tls {

enum class Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kUserCanceled = 90,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
  kEchRequired = 121,
};

// Our refusal of what the peer sent. Its text is "tls: " and the reason.
Failure Refuse(Alert alert, std::string_view reason);
// The alert of a refusal; none for any other error.
std::optional<Alert> AlertFor(const Error& error);
// The error for an alert that the peer sent.
Error RemoteAlert(Alert alert);

}  // namespace kestrune::tls
