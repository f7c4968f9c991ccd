// Handshake signatures: ECDSA, RSA and Ed25519. Browsers' hellos also list SHA-1 schemes, which
// RFC 9155 forbids; those are neither made nor accepted.
#pragma once

#include "core/wire/tls/key_schedule.h"
#include "core/wire/tls/messages.h"

namespace kestrune::tls {

// In our order of preference.
CodeList SupportedSignatureSchemes();
bool HasRsaKey(const Certificate& certificate);

// With the first of our schemes that suits the key and that the peer accepts.
Result<Signature> Sign(uint16_t version, const PrivateKey& key, const CodeList& accepted,
                       ByteView content);
Status VerifySignature(uint16_t version, const Certificate& signer, const CodeList& offered,
                       ByteView content, const Signature& signature);

// What a TLS 1.3 CertificateVerify signs.
Bytes SignedContent(Side signer, ByteView transcript_hash);

}  // namespace kestrune::tls
