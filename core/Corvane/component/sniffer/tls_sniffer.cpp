/*
 * Finds the server name in a ClientHello by stepping over the fields in front of the extensions.
 * SniffTLS checks and strips the record header and leaves the rest to ReadClientHello, which can
 * also be given a message that came without a record. NeedAtLeast works out from the same header
 * how many bytes the record takes.
 */
#include "core/Corvane/component/sniffer/tls_sniffer.h"

namespace kestrune::sniffer {
namespace {

constexpr ErrorCode kErrNotTls{"not TLS header"};
constexpr ErrorCode kErrNotClientHello{"not client hello"};

constexpr size_t kRecordHeaderSize = 5;
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostName = 0;

bool StartsHandshake(ByteView bytes) {
  // Byte 1 is the major version, which is 3 in TLS records. The minor version is left open.
  return bytes.size() >= kRecordHeaderSize && bytes[0] == kHandshakeRecord && bytes[1] == 3;
}

// Needs the full header, which callers check with StartsHandshake. A length field of 0x0200 gives
// 5 + 512 = 517.
size_t RecordSize(ByteView bytes) {
  return kRecordHeaderSize + LoadBigEndian<uint16_t>(bytes.subspan(3));
}

// A list with a two-byte length that takes up all of `bytes`.
Result<ByteReader> WholeList(ByteView bytes) {
  ByteReader reader(bytes);
  const ByteView list = TRY(reader.Prefixed(2));
  if (!reader.empty()) return Fail(kErrNotClientHello);
  return ByteReader(list);
}

Result<std::optional<std::string_view>> FindServerName(ByteView extension_list) {
  for (ByteReader extensions = TRY(WholeList(extension_list)); !extensions.empty();) {
    const uint16_t type = TRY(extensions.U16());
    const ByteView data = TRY(extensions.Prefixed(2));
    if (type != kServerNameExtension) continue;
    for (ByteReader names = TRY(WholeList(data)); !names.empty();) {
      const uint8_t kind = TRY(names.U8());
      const ByteView name = TRY(names.Prefixed(2));
      if (kind == kHostName) return AsText(name);
    }
  }
  return std::nullopt;
}

}  // namespace

size_t TLSSniffer::NeedAtLeast(ByteView bytes) const {
  if (StartsHandshake(bytes)) return RecordSize(bytes);
  // Until the header is complete the record's length is unknown, so its five bytes are asked for
  // first.
  return !bytes.empty() && bytes[0] == kHandshakeRecord ? kRecordHeaderSize : 0;
}

Result<std::string> SniffTLS(ByteView bytes) {
  if (bytes.size() < kRecordHeaderSize) return Fail(kErrNoClue);
  if (!StartsHandshake(bytes)) return Fail(kErrNotTls);
  const size_t size = RecordSize(bytes);
  if (bytes.size() < size) return Fail("{}, need at least length: {}", Error(kErrNoClue), size);
  return ReadClientHello(bytes.first(size).subspan(kRecordHeaderSize));
}

Result<std::string> ReadClientHello(ByteView message) {
  ByteReader reader(message);
  // The 38 bytes skipped next, plus the smallest length fields of session id (1), suites (2) and
  // compression (1), make 42.
  if (message.size() < 42) return Fail(kErrNoClue);
  TRY(reader.Skip(4 + 2 + 32));  // type and length, version, random
  const auto session_id = reader.Prefixed(1);
  if (!session_id || session_id->size() > 32 || reader.remaining() < 2) return Fail(kErrNoClue);
  const auto suites = reader.Prefixed(2);
  // A cipher suite takes two bytes, so an odd size cannot be a list of them.
  if (!suites || suites->size() % 2 != 0) return Fail(kErrNotClientHello);
  if (!reader.Prefixed(1)) return Fail(kErrNoClue);  // compression methods

  // The extensions must fill the rest of the message. If nothing is left, this fails for want of a
  // length.
  const auto name = FindServerName(reader.rest());
  // A server name is sent without a final dot (RFC 6066, section 3).
  if (!name || name->value_or("").ends_with('.')) return Fail(kErrNotClientHello);
  if (!*name) return Fail(kErrNotTls);
  return std::string(**name);
}

}  // namespace kestrune::sniffer
