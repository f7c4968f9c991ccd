// Handshake messages other than the hellos. Each Parse function refuses a message of another type
// as unexpected, which is how a handshake insists on its order.
#pragma once

#include <optional>

#include "core/wire/tls/certificate.h"
#include "core/wire/tls/extensions.h"

namespace kestrune::tls {

// The longest message that is read or decompressed. Only certificate chains come near it.
inline constexpr size_t kMaxMessageSize = 256 * 1024;

Bytes MakeMessage(MessageType type, ByteView body);
// The size, with its header, of the message that begins here; none until the header is whole.
std::optional<size_t> MessageSize(ByteView start);
inline bool IsMessage(ByteView message, MessageType type) {
  return !message.empty() && MessageType{message[0]} == type;
}
Result<ByteView> BodyOf(ByteView message, MessageType type);

Bytes MakeEncryptedExtensions(const Extensions& extensions);
Result<Extensions> ParseEncryptedExtensions(ByteView message);

struct CertificateMessage {
  Chain chain;
  Extensions extensions;  // those of all entries
};
Bytes MakeCertificate(uint16_t version, const Chain& chain);
Result<CertificateMessage> ParseCertificate(uint16_t version, ByteView message);
// The Certificate message inside a CompressedCertificate (RFC 8879).
Result<Bytes> DecompressCertificate(ByteView message, const CodeList& offered_algorithms);

// TLS 1.3.
Bytes MakeCertificateRequest(const CodeList& schemes);
// Gives the signature schemes that the server accepts.
Result<CodeList> ParseCertificateRequest(uint16_t version, ByteView message);

struct Signature {
  uint16_t scheme = 0;
  Bytes value;
};
Result<Signature> ReadSignature(ByteReader& reader);
Bytes MakeCertificateVerify(const Signature& signature);
Result<Signature> ParseCertificateVerify(ByteView message);

Status CheckFinished(ByteView message, ByteView expected);

}  // namespace kestrune::tls
