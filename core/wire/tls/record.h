// Records: their framing, and the protection of one direction.
#pragma once

#include <array>
#include <optional>

#include "core/runtime/buffer.h"
#include "core/wire/tls/alert.h"
#include "core/wire/tls/key_schedule.h"

namespace kestrune::tls {

// The size, with its header, of the record that begins with this header.
Result<size_t> RecordSize(ByteView header);

struct Record {
  ContentType type;
  MutableBytes content;
};

inline std::array<uint8_t, 2> AlertContent(Alert alert) {
  return {static_cast<uint8_t>(alert == Alert::kCloseNotify ? 1 : 2), static_cast<uint8_t>(alert)};
}
// The failure that an alert record stands for: kErrEof for close_notify. A mere warning is none.
Status InterpretAlert(ByteView content, uint16_t version);

class RecordCipher {
 public:
  // The most that protection adds to a record's content, with the header but without padding.
  static constexpr size_t kMaxOverhead = kRecordHeaderSize + 8 + crypto::Aead::kTagSize;

  // `sequence` is that of the next record.
  explicit RecordCipher(TrafficSecret secret, uint64_t sequence = 0);

  uint16_t version() const { return secret_.suite->version; }
  uint64_t sequence() const { return sequence_; }
  // Where in a record its content begins.
  size_t content_offset() const { return kRecordHeaderSize + secret_.suite->explicit_nonce_size(); }

  // Writes a whole record to the front of `out` and gives its size. The content is either outside
  // `out` or at its content_offset. Only TLS 1.3 has padding.
  size_t Seal(MutableBytes out, ContentType type, ByteView content, size_t padding = 0);
  // The same for content in pieces, each of them outside `out` or the first at its content_offset.
  size_t SealPieces(MutableBytes out, ContentType type, const std::array<ByteView, 3>& content);
  void SealTo(Buffer& out, ContentType type, ByteView content, size_t padding = 0);

  // How much room opening a record of this size takes.
  size_t OpenedSize(size_t record_size) const;
  // Decrypts a whole record to the front of `out`, which is either outside the record or begins at
  // its content_offset. A record that fails to open does not count as read.
  Result<Record> Open(MutableBytes out, ByteView record);

  // Moves on to the next traffic secret of TLS 1.3.
  void Update();

 private:
  std::array<uint8_t, 13> AssociatedData12(ContentType type, size_t size) const;
  size_t SealContent(MutableBytes out, ContentType type, const std::array<ByteView, 3>& content,
                     size_t padding);

  TrafficSecret secret_;
  crypto::Aead aead_;
  crypto::Secret iv_;
  uint64_t sequence_;
};

// Joins the contents of handshake records and cuts them into messages.
class MessageAssembler {
 public:
  bool empty() const { return pending_.empty(); }
  Status Add(ByteView content);
  // None until a message is whole.
  Result<std::optional<Bytes>> Next();

 private:
  Buffer pending_;
};

}  // namespace kestrune::tls
