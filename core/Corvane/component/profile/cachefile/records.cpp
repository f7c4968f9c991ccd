#include "core/Corvane/component/profile/cachefile/records.h"

extern "C" {
#include <mpack.h>
}

namespace kestrune::cachefile {
namespace {

using std::chrono::system_clock;

constexpr int kTimestampExtension = 0xff;  // type -1
constexpr int kSecondsBits = 34;           // of a timestamp's 64-bit form

class MapWriter {
 public:
  explicit MapWriter(uint32_t entries) { Head(mpack_pack_map(entries)); }

  void Text(std::string_view key, std::string_view text) { Entry(key, Str(text), text); }
  void Binary(std::string_view key, std::string_view bytes) {
    Entry(key, mpack_pack_bin(static_cast<uint32_t>(bytes.size())), bytes);
  }
  void Time(std::string_view key, system_clock::time_point time) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    const auto seconds = static_cast<uint64_t>(whole.time_since_epoch().count());
    const auto nanos = static_cast<uint32_t>(std::chrono::nanoseconds(time - whole).count());
    ByteWriter stamp;
    if (seconds >> kSecondsBits != 0) {
      stamp.U32(nanos).U64(seconds);
    } else if (nanos != 0 || seconds > UINT32_MAX) {
      stamp.U64(uint64_t{nanos} << kSecondsBits | seconds);
    } else {
      stamp.U32(static_cast<uint32_t>(seconds));
    }
    mpack_token_t head = mpack_pack_ext(0, static_cast<uint32_t>(stamp.size()));
    Entry(key, head, AsText(stamp.view()));
    // The library writes no negative type; the type is the last byte of the head.
    packed_[packed_.size() - stamp.size() - 1] = static_cast<char>(kTimestampExtension);
  }

  std::string Take() { return std::move(packed_); }

 private:
  static mpack_token_t Str(std::string_view text) {
    return mpack_pack_str(static_cast<uint32_t>(text.size()));
  }
  void Entry(std::string_view key, const mpack_token_t& head, std::string_view body) {
    Head(Str(key));
    packed_ += key;
    Head(head);
    packed_ += body;
  }
  void Head(const mpack_token_t& token) {
    mpack_tokbuf_t state;
    mpack_tokbuf_init(&state);
    char head[MPACK_MAX_TOKEN_LEN];
    char* end = head;
    size_t room = sizeof(head);
    mpack_write(&state, &end, &room, &token);
    packed_.append(head, end);
  }

  std::string packed_;
};

Result<mpack_token_t> ReadHead(ByteReader& reader) {
  if (reader.empty()) return Fail(kErrUnexpectedEof);
  mpack_tokbuf_t state;
  mpack_tokbuf_init(&state);
  mpack_token_t token{};
  const char* position = AsText(reader.rest()).data();
  size_t left = reader.remaining();
  if (mpack_read(&state, &position, &left, &token) != MPACK_OK) return Fail("msgpack: bad value");
  TRY(reader.Skip(reader.remaining() - left));
  return token;
}

// A text, a byte string or an extension's content.
Result<ByteView> ReadBody(ByteReader& reader) {
  const mpack_token_t head = TRY(ReadHead(reader));
  if (head.type == MPACK_TOKEN_NIL) return ByteView();
  if (head.type < MPACK_TOKEN_BIN) return Fail("msgpack: unexpected type");
  return reader.Take(head.length);
}

Status ReadMap(std::string_view packed,
               const std::function<Status(std::string_view key, ByteView value)>& take) {
  ByteReader reader(AsBytes(packed));
  const mpack_token_t map = TRY(ReadHead(reader));
  if (map.type != MPACK_TOKEN_MAP) return Fail("msgpack: not a map");
  for (uint32_t i = 0; i < map.length; ++i) {
    const ByteView key = TRY(ReadBody(reader));
    const ByteView value = TRY(ReadBody(reader));
    TRY(take(AsText(key), value));
  }
  return {};
}

Result<system_clock::time_point> ParseTimestamp(ByteView stamp) {
  int64_t seconds = 0;
  uint64_t nanos = 0;
  if (stamp.size() == 4) {
    seconds = LoadBigEndian<uint32_t>(stamp);
  } else if (stamp.size() == 8) {
    const auto both = LoadBigEndian<uint64_t>(stamp);
    nanos = both >> kSecondsBits;
    seconds = static_cast<int64_t>(both - (nanos << kSecondsBits));
  } else if (stamp.size() == 12) {
    nanos = LoadBigEndian<uint32_t>(stamp);
    seconds = static_cast<int64_t>(LoadBigEndian<uint64_t>(stamp.subspan(4)));
  } else {
    return Fail("msgpack: invalid timestamp");
  }
  constexpr int64_t kClockRange = int64_t{1} << 33;
  if (seconds > kClockRange || seconds < -kClockRange) return Fail("msgpack: invalid timestamp");
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

std::string Pack(const EtagWithHash& record) {
  MapWriter map(3);
  map.Binary("Hash", AsText(record.hash.bytes()));
  map.Text("ETag", record.etag);
  map.Time("Time", record.time);
  return map.Take();
}

std::string Pack(const StorageData& record) {
  MapWriter map(2);
  map.Binary("Data", record.data);
  map.Time("Time", record.time);
  return map.Take();
}

Status Unpack(std::string_view packed, EtagWithHash& record) {
  return ReadMap(packed, [&](std::string_view key, ByteView value) -> Status {
    if (key == "Hash") record.hash = TRY(HashType::UnmarshalBinary(value));
    if (key == "ETag") record.etag = AsText(value);
    if (key == "Time") record.time = TRY(ParseTimestamp(value));
    return {};
  });
}

Status Unpack(std::string_view packed, StorageData& record) {
  return ReadMap(packed, [&](std::string_view key, ByteView value) -> Status {
    if (key == "Data") record.data = AsText(value);
    if (key == "Time") record.time = TRY(ParseTimestamp(value));
    return {};
  });
}

}  // namespace kestrune::cachefile
