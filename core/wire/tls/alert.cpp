/*
 * Ties TLS alerts to error codes through one table that is read in both directions. Refuse looks
 * up an alert to build the error for something the peer did wrong, and AlertFor later finds the
 * alert again from the code inside that error. RemoteAlert serves alerts that came in from the
 * peer, and its errors are built from text alone.
 */
#include "core/wire/tls/alert.h"

namespace kestrune::tls {
namespace {

struct Description {
  Alert alert;
  ErrorCode code;
};

// Refuse uses the row it finds without a null check, so a new enumerator of Alert must get a row
// here too.
constexpr Description kDescriptions[] = {
    {Alert::kCloseNotify, {"tls: close notify"}},
    {Alert::kUnexpectedMessage, {"tls: unexpected message"}},
    {Alert::kBadRecordMac, {"tls: bad record MAC"}},
    {Alert::kRecordOverflow, {"tls: record overflow"}},
    {Alert::kHandshakeFailure, {"tls: handshake failure"}},
    {Alert::kBadCertificate, {"tls: bad certificate"}},
    {Alert::kUnsupportedCertificate, {"tls: unsupported certificate"}},
    {Alert::kCertificateRevoked, {"tls: revoked certificate"}},
    {Alert::kCertificateExpired, {"tls: expired certificate"}},
    {Alert::kCertificateUnknown, {"tls: unknown certificate"}},
    {Alert::kIllegalParameter, {"tls: illegal parameter"}},
    {Alert::kUnknownCa, {"tls: unknown certificate authority"}},
    {Alert::kAccessDenied, {"tls: access denied"}},
    {Alert::kDecodeError, {"tls: error decoding message"}},
    {Alert::kDecryptError, {"tls: error decrypting message"}},
    {Alert::kProtocolVersion, {"tls: protocol version not supported"}},
    {Alert::kInsufficientSecurity, {"tls: insufficient security level"}},
    {Alert::kInternalError, {"tls: internal error"}},
    {Alert::kUserCanceled, {"tls: user canceled"}},
    {Alert::kMissingExtension, {"tls: missing extension"}},
    {Alert::kUnsupportedExtension, {"tls: unsupported extension"}},
    {Alert::kUnrecognizedName, {"tls: unrecognized name"}},
    {Alert::kCertificateRequired, {"tls: certificate required"}},
    {Alert::kNoApplicationProtocol, {"tls: no application protocol"}},
    {Alert::kEchRequired, {"tls: encrypted client hello required"}},
};

const Description* Describe(Alert alert) {
  for (const Description& description : kDescriptions) {
    if (description.alert == alert) return &description;
  }
  return nullptr;
}

}  // namespace

Failure Refuse(Alert alert, std::string_view reason) {
  // The code carries the alert and the text only the reason: "bad length" reads "tls: bad length"
  // whichever alert goes with it.
  return Fail(Error(Describe(alert)->code, fmt::format("tls: {}", reason)));
}

std::optional<Alert> AlertFor(const Error& error) {
  for (const Description& description : kDescriptions) {
    if (error.Is(description.code)) return description.alert;
  }
  return std::nullopt;
}

Error RemoteAlert(Alert alert) {
  const Description* description = Describe(alert);
  if (description == nullptr) {
    // A peer may send any byte, so a value without a row is shown by its number: 41 gives "remote
    // error: tls: alert(41)".
    return Error(fmt::format("remote error: tls: alert({})", static_cast<int>(alert)));
  }
  // The row's text brings its own "tls: ", so 40 gives "remote error: tls: handshake failure".
  return Error(fmt::format("remote error: {}", description->code.text));
}

}  // namespace kestrune::tls
