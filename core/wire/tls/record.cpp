/*
 * Frames, encrypts and decrypts TLS records, and reassembles handshake messages from their
 * contents. A RecordCipher serves one direction: it derives key and IV from a traffic secret and
 * mixes a running sequence number into each nonce, so records must be opened in the order in which
 * they were sealed. TLS 1.2 and 1.3 share this path and differ in key derivation, authenticated
 * data and where the content type is kept.
 */
#include "core/wire/tls/record.h"

#include "core/wire/tls/messages.h"

namespace kestrune::tls {
namespace {

using crypto::Aead;

// RFC 8446, 5.2. The AEAD suites of TLS 1.2 add less.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr uint8_t kWarning = 1;

// For TLS 1.3 the key is expanded from the secret. For TLS 1.2 the secret already is key material,
// with the key at its front and the IV at its end.
Aead NewAead(const TrafficSecret& traffic) {
  const CipherSuite& suite = *traffic.suite;
  const crypto::Secret key =
      suite.version == kVersionTls13
          ? ExpandLabel(suite.hash, traffic.secret, "key", {}, suite.key_size)
          : crypto::ToSecret(ByteView(traffic.secret).first(suite.key_size));
  return Aead::New(suite.aead, key).value();
}

// AES-GCM's short IV in TLS 1.2 is filled up with zeros, which makes its nonces the same kind.
crypto::Secret NewIv(const TrafficSecret& traffic) {
  const CipherSuite& suite = *traffic.suite;
  if (suite.version == kVersionTls13) return ExpandLabel(suite.hash, traffic.secret, "iv", {}, 12);
  crypto::Secret iv = crypto::ToSecret(ByteView(traffic.secret).last(suite.iv_size()));
  iv.resize(12);
  return iv;
}

// `body_size` leaves out the header's own five bytes.
void WriteHeader(MutableBytes out, ContentType type, size_t body_size) {
  out[0] = static_cast<uint8_t>(type);
  StoreBigEndian<uint16_t>(out.subspan(1), kVersionTls12);
  StoreBigEndian<uint16_t>(out.subspan(3), static_cast<uint16_t>(body_size));
}

}  // namespace

// Needs all five header bytes. Only the major version is checked, since the minor one varies
// between peers and stages of a handshake.
Result<size_t> RecordSize(ByteView header) {
  const ContentType type{header[0]};
  if (type < ContentType::kChangeCipherSpec || type > ContentType::kApplicationData ||
      header[1] != 3) {
    return Refuse(Alert::kUnexpectedMessage, "received data that does not look like TLS");
  }
  const size_t body_size = LoadBigEndian<uint16_t>(header.subspan(3));
  // The length field could claim up to 65535 bytes. Checking it here stops a caller from waiting
  // for more than 16640.
  if (body_size > kMaxCiphertext)
    return Refuse(Alert::kRecordOverflow, "oversized record received");
  return kRecordHeaderSize + body_size;
}

// An OK status means that the connection goes on. TLS 1.3 ignores the level byte and passes over
// user_canceled alone, while earlier versions pass over whatever has the warning level. A
// close_notify ends the stream at either level.
Status InterpretAlert(ByteView content, uint16_t version) {
  if (content.size() != 2) return Refuse(Alert::kDecodeError, "malformed alert");
  const Alert alert{content[1]};
  if (alert == Alert::kCloseNotify) return Fail(kErrEof);
  const bool harmless =
      version == kVersionTls13 ? alert == Alert::kUserCanceled : content[0] == kWarning;
  if (harmless) return {};
  return Fail(RemoteAlert(alert));
}

// `secret_` must stay the first member declared, because the key and the IV are derived from it
// after the move.
RecordCipher::RecordCipher(TrafficSecret secret, uint64_t sequence)
    : secret_(std::move(secret)),
      aead_(NewAead(secret_)),
      iv_(NewIv(secret_)),
      sequence_(sequence) {}

// Eight bytes of sequence number, then a header whose length is that of the plaintext, not of the
// sealed body. It must be built before the sequence advances.
std::array<uint8_t, 13> RecordCipher::AssociatedData12(ContentType type, size_t size) const {
  std::array<uint8_t, 13> data;
  StoreBigEndian<uint64_t>(data, sequence_);
  WriteHeader(MutableBytes(data).subspan(8), type, size);
  return data;
}

size_t RecordCipher::Seal(MutableBytes out, ContentType type, ByteView content, size_t padding) {
  return SealContent(out, type, {content, {}, {}}, padding);
}

size_t RecordCipher::SealPieces(MutableBytes out, ContentType type,
                                const std::array<ByteView, 3>& content) {
  return SealContent(out, type, content, 0);
}

size_t RecordCipher::SealContent(MutableBytes out, ContentType type,
                                 const std::array<ByteView, 3>& content, size_t padding) {
  const auto nonce = crypto::SequenceNonce(iv_, sequence_);
  const MutableBytes body = out.subspan(content_offset());
  const size_t size = content[0].size() + content[1].size() + content[2].size();
  size_t sealed_size = 0;
  if (version() == kVersionTls13) {
    // TLS 1.3 hides the real type behind the content, followed by zeros as padding. With 100 bytes
    // of content, no padding and a 16-byte tag, the header says 100 + 1 + 16 = 117.
    const MutableBytes trailer = body.subspan(size, 1 + padding);
    std::fill(trailer.begin(), trailer.end(), 0);
    trailer[0] = static_cast<uint8_t>(type);
    // The header is the authenticated data, so it has to be complete before sealing.
    WriteHeader(out, ContentType::kApplicationData, size + trailer.size() + Aead::kTagSize);
    sealed_size = aead_.SealPieces(body, nonce, {content[0], content[1], content[2], trailer},
                                   out.first(kRecordHeaderSize));
  } else {
    // The nonce's tail is sent along for suites that have an explicit part; for others this view
    // is empty.
    const ByteView explicit_nonce = ByteView(nonce).last(secret_.suite->explicit_nonce_size());
    WriteHeader(out, type, explicit_nonce.size() + size + Aead::kTagSize);
    CopyBytes(out.subspan(kRecordHeaderSize), explicit_nonce);
    sealed_size = aead_.SealPieces(body, nonce, {content[0], content[1], content[2]},
                                   AssociatedData12(type, size));
  }
  // Advancing after each record keeps a nonce from being used twice under one key.
  ++sequence_;
  return content_offset() + sealed_size;
}

void RecordCipher::SealTo(Buffer& out, ContentType type, ByteView content, size_t padding) {
  const size_t start = out.size();
  // Reserves the most that the record can take, then cuts off what sealing left unused.
  const MutableBytes room = out.Extend(content.size() + padding + kMaxOverhead);
  out.Truncate(start + Seal(room, type, content, padding));
}

// Stops at zero for a record shorter than its overhead. In TLS 1.3 the result still counts the
// type byte and padding: 122 bytes give 122 - 5 - 16 = 101.
size_t RecordCipher::OpenedSize(size_t record_size) const {
  return record_size - std::min(record_size, content_offset() + Aead::kTagSize);
}

Result<Record> RecordCipher::Open(MutableBytes out, ByteView record) {
  const auto damaged = [] { return Refuse(Alert::kBadRecordMac, "bad record MAC"); };
  ContentType type{record[0]};
  const bool tls13 = version() == kVersionTls13;
  if (tls13 && type != ContentType::kApplicationData) {
    return Refuse(Alert::kUnexpectedMessage, "received an unprotected record");
  }
  if (record.size() < content_offset()) return damaged();
  const size_t size = OpenedSize(record.size());
  // The extra byte is the inner content type of TLS 1.3.
  if (size > kMaxPlaintext + (tls13 ? 1 : 0)) {
    return Refuse(Alert::kRecordOverflow, "oversized record received");
  }

  auto nonce = crypto::SequenceNonce(iv_, sequence_);
  const ByteView explicit_nonce = record.first(content_offset()).subspan(kRecordHeaderSize);
  // The peer chooses its explicit nonce, so the received bytes replace the tail derived from our
  // count. The sequence still enters through the associated data.
  CopyBytes(MutableBytes(nonce).last(explicit_nonce.size()), explicit_nonce);
  const ByteView sealed = record.subspan(content_offset());
  const Result<MutableBytes> opened =
      tls13 ? aead_.Open(out, nonce, sealed, record.first(kRecordHeaderSize))
            : aead_.Open(out, nonce, sealed, AssociatedData12(type, size));
  if (!opened) return damaged();

  MutableBytes content = *opened;
  if (tls13) {
    while (!content.empty() && content.back() == 0) content = content.first(content.size() - 1);
    // Trailing zeros were padding, and the last nonzero byte is the type. Nothing but zeros means
    // that there is none.
    if (content.empty()) return Refuse(Alert::kUnexpectedMessage, "received a record of no type");
    type = ContentType{content.back()};
    content = content.first(content.size() - 1);
  }
  // Reached only on success. RecordConn depends on this when it opens a record in place after a
  // first attempt into the reader's buffer failed.
  ++sequence_;
  return Record{type, content};
}

// The new cipher is built in full before the assignment replaces the secret that `old` refers to.
// Its sequence starts again at zero.
void RecordCipher::Update() {
  const crypto::Secret& old = secret_.secret;
  *this = RecordCipher(
      {secret_.suite, ExpandLabel(secret_.suite->hash, old, "traffic upd", {}, old.size())});
}

Status MessageAssembler::Add(ByteView content) {
  if (content.empty())
    return Refuse(Alert::kUnexpectedMessage, "received an empty handshake record");
  pending_.Append(content);
  return {};
}

Result<std::optional<Bytes>> MessageAssembler::Next() {
  const std::optional<size_t> size = MessageSize(pending_);
  // An absent size compares as less than any number, so this passes until the message header is
  // there. An excessive length is then refused before its body piles up.
  if (size > kMaxMessageSize) return Refuse(Alert::kDecodeError, "handshake message is too long");
  if (!size || pending_.size() < *size) return std::nullopt;
  Bytes message(*size);
  pending_.MoveTo(message);
  return message;
}

}  // namespace kestrune::tls
