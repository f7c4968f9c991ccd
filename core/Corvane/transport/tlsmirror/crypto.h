// The keys of a TLS mirror and the protection of its hidden records. Each hidden record is sealed
// with AES-128-GCM under keys that the primary key and the carrier's two hello randoms give, so
// that the other end can tell it from the carrier's own records by whether it opens. None of this
// is safe for concurrent use: each object belongs to one direction's task or lock.
#pragma once

#include <array>

#include "core/runtime/buffer.h"
#include "core/runtime/buffered_conn.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/key_stream.h"

namespace kestrune::tlsmirror {

using PrimaryKey = std::array<uint8_t, 32>;

inline constexpr size_t kMaxRecordBody = 16384;
// The longest body that TLS lets a carrier record have: that much plaintext with what its
// protection adds, up to 2048 bytes in TLS 1.2 and 256 in TLS 1.3. Sites send such records whenever
// they have more than 16 KiB to say.
inline constexpr size_t kMaxCarrierRecordBody = kMaxRecordBody + 2048;
inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

inline constexpr std::string_view kClientToServer = ":c2s";
inline constexpr std::string_view kServerToClient = ":s2c";

Result<PrimaryKey> DecodePrimaryKey(std::string_view text);

struct RecordKeys {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> nonce_mask;
};
RecordKeys DeriveEncryptionKey(const PrimaryKey& primary, std::string_view label,
                               ByteView client_random, ByteView server_random);
std::array<uint8_t, 16> DeriveSecondaryKey(const PrimaryKey& primary, std::string_view label);

// Seals with the record counter 0, 1, 2, ... XORed into the nonce mask.
class Encryptor {
 public:
  explicit Encryptor(const RecordKeys& keys);
  // Writes the pieces sealed, their size and the tag's, into `out`, which holds that much and
  // does not overlap them.
  void Seal(MutableBytes out, crypto::Pieces plain);

 private:
  crypto::Aead aead_;
  std::array<uint8_t, 12> mask_;
  uint64_t next_ = 0;
};

// Opens with the next counter; a text that does not open uses none up, so carrier records can be
// offered to it.
class Decryptor {
 public:
  explicit Decryptor(const RecordKeys& keys);
  std::optional<Buffer> Open(ByteView sealed);

 private:
  crypto::Aead aead_;
  std::array<uint8_t, 12> mask_;
  uint64_t next_ = 0;
};

inline constexpr size_t kTagSize = crypto::Aead::kTagSize;

// The key stream that masks the last 16 bytes of a direction's alert and data records.
crypto::KeyStream NewSequenceWatermark(const PrimaryKey& primary, std::string_view label,
                                       ByteView client_random, ByteView server_random);

struct RecordView;

struct Record {
  uint8_t type = 0;
  std::array<uint8_t, 2> version{};
  Buffer fragment;
  bool inserted = false;  // a hidden record of this end

  RecordView View();
};

// A record where it lies: in a Record, or in a reader's buffer until the reader moves on.
struct RecordView {
  uint8_t type = 0;
  std::array<uint8_t, 2> version{};
  MutableBytes fragment;
  bool inserted = false;

  size_t WireSize() const { return kRecordHeaderSize + fragment.size(); }
  std::array<uint8_t, kRecordHeaderSize> Header() const;
  // The record as it crosses the wire.
  Bytes Wire() const;
  Record Copy() const { return {type, version, Buffer::CopyOf(fragment), inserted}; }
};

inline RecordView Record::View() { return {type, version, fragment, inserted}; }

// The next record, left in the reader's buffer: the caller discards its WireSize() once done with
// it, and reads nothing before. When it is refused or cut short, `raw` gets the bytes consumed. A
// body longer than a carrier's may be is refused.
Result<RecordView> PeekRecord(BufferedConn& in, Bytes& raw);
// In one write; a body longer than a carrier's may be fails before anything is written.
Status WriteRecords(Stream& out, std::span<const Record> records);

}  // namespace kestrune::tlsmirror
