// The numbers of TLS, as IANA assigns them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrune::tls {

// Plain records carry this version until the handshake has settled on one; see
// RecordChannel::WritePlainRecord.
inline constexpr uint16_t kVersionTls10 = 0x0301;
// Protected records of TLS 1.3 carry this value in their header too, so the header doesn't tell
// which protocol is spoken.
inline constexpr uint16_t kVersionTls12 = 0x0303;
inline constexpr uint16_t kVersionTls13 = 0x0304;

// One byte of type, two of version, two of body length.
inline constexpr size_t kRecordHeaderSize = 5;
// One byte of type and three of body length.
inline constexpr size_t kMessageHeaderSize = 4;
// Counts content before protection. TLS 1.3 encrypts a type byte along with it, so an opened
// record may briefly hold 16385 bytes.
inline constexpr size_t kMaxPlaintext = 16384;

using Random = std::array<uint8_t, 32>;

// RecordSize accepts the whole range from the first to the last of these, so a type outside 20 to
// 23 needs a change there.
enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

enum class MessageType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  // Not a message that is sent: it stands in the transcript for the hash of the first ClientHello
  // after a HelloRetryRequest.
  kMessageHash = 254,
};

// The sets below are open: a hello may carry values that nobody has assigned.

namespace extension {
inline constexpr uint16_t kServerName = 0x0000;
inline constexpr uint16_t kStatusRequest = 0x0005;
inline constexpr uint16_t kGroups = 0x000a;
inline constexpr uint16_t kPointFormats = 0x000b;
inline constexpr uint16_t kSignatureSchemes = 0x000d;
inline constexpr uint16_t kAlpn = 0x0010;
inline constexpr uint16_t kCertificateTimestamps = 0x0012;
inline constexpr uint16_t kPadding = 0x0015;
inline constexpr uint16_t kExtendedMasterSecret = 0x0017;
inline constexpr uint16_t kCompressCertificate = 0x001b;
inline constexpr uint16_t kRecordSizeLimit = 0x001c;
inline constexpr uint16_t kDelegatedCredential = 0x0022;
inline constexpr uint16_t kSessionTicket = 0x0023;
// In a ClientHello this extension must come last, since the binders at its end cover everything
// before them.
inline constexpr uint16_t kPreSharedKey = 0x0029;
inline constexpr uint16_t kEarlyData = 0x002a;
inline constexpr uint16_t kVersions = 0x002b;
inline constexpr uint16_t kCookie = 0x002c;
inline constexpr uint16_t kPskModes = 0x002d;
inline constexpr uint16_t kKeyShare = 0x0033;
inline constexpr uint16_t kQuicTransportParameters = 0x0039;
inline constexpr uint16_t kAlpsOld = 0x4469;
inline constexpr uint16_t kAlps = 0x44cd;
inline constexpr uint16_t kChannelId = 0x7550;
inline constexpr uint16_t kEchOuterExtensions = 0xfd00;
inline constexpr uint16_t kEch = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace extension

namespace group {
inline constexpr uint16_t kP256 = 0x0017;
inline constexpr uint16_t kP384 = 0x0018;
inline constexpr uint16_t kP521 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001d;
inline constexpr uint16_t kFfdhe2048 = 0x0100;
inline constexpr uint16_t kFfdhe3072 = 0x0101;
inline constexpr uint16_t kX25519MlKem768 = 0x11ec;
}  // namespace group

namespace compression {
inline constexpr uint16_t kZlib = 1;
inline constexpr uint16_t kBrotli = 2;
inline constexpr uint16_t kZstd = 3;
}  // namespace compression

inline constexpr uint16_t kSchemeEd25519 = 0x0807;

// RFC 8701: values that are sent to keep peers tolerant, and that may never be selected.
constexpr bool IsGrease(uint16_t value) {
  // Both low nibbles must be a, and both bytes equal: 0x1a1a passes, while 0x0a1a meets the first
  // condition but not the second.
  return (value & 0x0f0f) == 0x0a0a && value >> 8 == (value & 0xff);
}

}  // namespace kestrune::tls
