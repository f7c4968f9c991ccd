/*
 * Builds and parses the handshake messages that carry extensions, certificates, signatures and
 * Finished values. The Make functions write a body and wrap it with MakeMessage; the parsers first
 * pass through BodyOf, which checks length and type, and then decode the body. TLS 1.2 and 1.3 lay
 * out some messages differently, so those functions take the version. A compressed certificate is
 * expanded back into a full Certificate message, ready for ParseCertificate.
 */
#include "core/wire/tls/messages.h"

#include <zlib.h>
#include <zstd.h>

#include "core/wire/brotli/decoder.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::tls {
namespace {

// No real chain is longer, and each certificate is costly to parse.
constexpr size_t kMaxChainLength = 32;

// Whether `compressed` expands to exactly `out`.
bool Decompress(uint16_t algorithm, ByteView compressed, MutableBytes out) {
  switch (algorithm) {
    case compression::kZlib: {
      // Holds the capacity going in and the real length coming out. Output that is too long makes
      // uncompress fail, and output that is too short is caught by the comparison.
      uLongf size = out.size();
      return uncompress(out.data(), &size, compressed.data(), compressed.size()) == Z_OK &&
             size == out.size();
    }
    case compression::kBrotli: {
      // The declared size is also the limit for the decoder, so a small input can't expand without
      // bound.
      const Result<Bytes> plain = brotli::Decompress(compressed, out.size());
      if (!plain || plain->size() != out.size()) return false;
      CopyBytes(out, *plain);
      return true;
    }
    case compression::kZstd:
      // zstd reports errors as huge size_t values, which can't equal the size of `out`.
      return ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size()) ==
             out.size();
    default:
      return false;
  }
}

// A context belongs to authentication after the handshake, which is never offered.
Status ReadEmptyContext(ByteReader& reader) {
  const ByteView context = TRY(reader.Prefixed(1));
  if (!context.empty()) return Refuse(Alert::kIllegalParameter, "unexpected request context");
  return {};
}

}  // namespace

Bytes MakeMessage(MessageType type, ByteView body) {
  // One type byte and a three-byte length precede the body: a Certificate (type 11) with a 3-byte
  // body starts 0b 00 00 03.
  return ByteWriter().U8(static_cast<uint8_t>(type)).Prefixed(3, body).Take();
}

std::optional<size_t> MessageSize(ByteView start) {
  if (start.size() < kMessageHeaderSize) return std::nullopt;
  // Loads type and length as one number and masks the type off: 0b 00 01 02 gives 0x000102 = 258,
  // plus the 4-byte header makes 262.
  return kMessageHeaderSize + (LoadBigEndian<uint32_t>(start) & 0xffffff);
}

Result<ByteView> BodyOf(ByteView message, MessageType type) {
  // An incomplete header gives no size, which equals no number, so short input is refused here and
  // message[0] below exists.
  if (MessageSize(message) != message.size()) {
    return Refuse(Alert::kDecodeError, "malformed handshake message");
  }
  if (!IsMessage(message, type)) {
    return Refuse(Alert::kUnexpectedMessage,
                  fmt::format("unexpected handshake message of type {} when waiting for type {}",
                              message[0], static_cast<int>(type)));
  }
  return message.subspan(kMessageHeaderSize);
}

Bytes MakeEncryptedExtensions(const Extensions& extensions) {
  ByteWriter body;
  extensions.Write(body);
  return MakeMessage(MessageType::kEncryptedExtensions, body.view());
}

Result<Extensions> ParseEncryptedExtensions(ByteView message) {
  const ByteView body = TRY(BodyOf(message, MessageType::kEncryptedExtensions));
  return Decode(body, "EncryptedExtensions", Extensions::Read);
}

Bytes MakeCertificate(uint16_t version, const Chain& chain) {
  ByteWriter body;
  // The empty request context, a single zero length byte that TLS 1.2 doesn't have.
  if (version == kVersionTls13) body.U8(0);
  body.Prefixed(3, [&] {
    for (const Certificate& certificate : chain) {
      body.Prefixed(3, certificate.Der());
      // An empty extension list for this entry, also TLS 1.3 only.
      if (version == kVersionTls13) body.U16(0);
    }
  });
  return MakeMessage(MessageType::kCertificate, body.view());
}

Result<CertificateMessage> ParseCertificate(uint16_t version, ByteView message) {
  const ByteView body = TRY(BodyOf(message, MessageType::kCertificate));
  return Decode(body, "Certificate", [version](ByteReader& reader) -> Result<CertificateMessage> {
    if (version == kVersionTls13) TRY(ReadEmptyContext(reader));
    const ByteView list = TRY(reader.Prefixed(3));
    CertificateMessage parsed;
    // An empty list parses to an empty chain; whether that is acceptable is decided by
    // CheckServerChain or CheckClientChain.
    for (ByteReader entries(list); !entries.empty();) {
      const auto certificate = Certificate::Parse(TRY(entries.Prefixed(3)));
      // With 32 certificates already stored, a 33rd entry is refused just like one that doesn't
      // parse.
      if (!certificate || parsed.chain.size() == kMaxChainLength) {
        return Refuse(Alert::kBadCertificate, "failed to parse the peer's certificates");
      }
      parsed.chain.push_back(*certificate);
      // TLS 1.2 entries have no extensions, so reading on would take the next certificate for
      // them.
      if (version != kVersionTls13) continue;
      Extensions extensions = TRY(Extensions::Read(entries));
      // Merged into one list, which no longer shows which certificate an extension came with.
      for (Extension& entry : extensions.list) parsed.extensions.list.push_back(std::move(entry));
    }
    return parsed;
  });
}

Result<Bytes> DecompressCertificate(ByteView message, const CodeList& offered_algorithms) {
  const ByteView body = TRY(BodyOf(message, MessageType::kCompressedCertificate));
  return Decode(body, "CompressedCertificate", [&](ByteReader& reader) -> Result<Bytes> {
    const uint16_t algorithm = TRY(reader.U16());
    const size_t size = TRY(reader.U24());
    const ByteView compressed = TRY(reader.Prefixed(3));
    // Checked before the buffer is allocated: the 24-bit size can claim almost 16 MiB, but at most
    // 256 * 1024 = 262144 bytes are accepted. An algorithm we didn't offer is refused too.
    if (Lists(offered_algorithms, algorithm) && size > 0 && size <= kMaxMessageSize) {
      Bytes expanded(size);
      if (Decompress(algorithm, compressed, expanded)) {
        // Puts the message header back, because ParseCertificate expects a whole message.
        return MakeMessage(MessageType::kCertificate, expanded);
      }
    }
    return Refuse(Alert::kBadCertificate, "failed to decompress the server's certificates");
  });
}

Bytes MakeCertificateRequest(const CodeList& schemes) {
  ByteWriter body;
  // U8(0) writes the empty request context before Write adds the extensions after it.
  Extensions{{{extension::kSignatureSchemes, EncodeCodes(schemes, 2)}}}.Write(body.U8(0));
  return MakeMessage(MessageType::kCertificateRequest, body.view());
}

Result<CodeList> ParseCertificateRequest(uint16_t version, ByteView message) {
  const ByteView body = TRY(BodyOf(message, MessageType::kCertificateRequest));
  return Decode(body, "CertificateRequest", [version](ByteReader& reader) -> Result<CodeList> {
    if (version != kVersionTls13) {
      // Skipped, but it has to be read to reach the schemes behind it.
      TRY(reader.Prefixed(1));  // certificate types
      CodeList schemes = TRY(ReadCodes(reader, 2));
      TRY(reader.Prefixed(2));  // authorities
      return schemes;
    }
    TRY(ReadEmptyContext(reader));
    const Extensions extensions = TRY(Extensions::Read(reader));
    // TLS 1.3 moved the schemes into an extension, so they can be absent, which is refused.
    const Bytes* schemes = extensions.Find(extension::kSignatureSchemes);
    if (schemes == nullptr)
      return Refuse(Alert::kMissingExtension, "no signature schemes requested");
    return DecodeCodes(*schemes, 2);
  });
}

// Reads just a scheme and its value and leaves the reader behind them, so it also works within a
// larger structure.
Result<Signature> ReadSignature(ByteReader& reader) {
  Signature signature;
  signature.scheme = TRY(reader.U16());
  signature.value = ToBytes(TRY(reader.Prefixed(2)));
  return signature;
}

Bytes MakeCertificateVerify(const Signature& signature) {
  return MakeMessage(MessageType::kCertificateVerify,
                     ByteWriter().U16(signature.scheme).Prefixed(2, signature.value).view());
}

Result<Signature> ParseCertificateVerify(ByteView message) {
  const ByteView body = TRY(BodyOf(message, MessageType::kCertificateVerify));
  return Decode(body, "CertificateVerify", ReadSignature);
}

Status CheckFinished(ByteView message, ByteView expected) {
  const ByteView received = TRY(BodyOf(message, MessageType::kFinished));
  // Constant time, so that the duration doesn't tell how many leading bytes were right.
  if (!crypto::ConstantTimeEqual(received, expected)) {
    return Refuse(Alert::kDecryptError, "the peer's Finished message is incorrect");
  }
  return {};
}

}  // namespace kestrune::tls
