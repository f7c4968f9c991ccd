#include "core/Corvane/component/profile/cachefile/records.h"

#include <bit>

namespace kestrune::cachefile {
namespace {

using std::chrono::system_clock;

constexpr uint8_t kTimestampExtension = 0xff;  // type -1
constexpr int kSecondsBits = 34;               // of a timestamp's 64-bit form

// The MessagePack kinds a record is made of, and the first bytes of their heads.
enum class Kind : uint8_t { kNil, kMap, kText, kBinary, kExtension, kOther };
constexpr uint8_t kFixMap = 0x80, kFixText = 0xa0, kNil = 0xc0, kNever = 0xc1, kBinary8 = 0xc4,
                  kExtension8 = 0xc7, kFixExtension1 = 0xd4, kText8 = 0xd9, kMap16 = 0xde;

struct Head {
  Kind kind;
  uint32_t length;  // of a map in entries, of the others in bytes
};

class MapWriter {
 public:
  // A record has a handful of fields.
  explicit MapWriter(uint8_t entries) { packed_.U8(kFixMap | entries); }

  void Text(std::string_view key, std::string_view text) {
    PutText(key);
    PutText(text);
  }
  void Binary(std::string_view key, std::string_view bytes) {
    PutText(key);
    Sized(kBinary8, bytes);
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
    PutText(key);
    // 4 and 8 bytes have fixed forms; 12 takes the 8-bit length.
    if (stamp.size() == 12) {
      packed_.U8(kExtension8).U8(12);
    } else {
      packed_.U8(kFixExtension1 + std::countr_zero(stamp.size()));
    }
    packed_.U8(kTimestampExtension).Put(stamp.view());
  }

  std::string Take() { return std::string(AsText(packed_.view())); }

 private:
  void PutText(std::string_view text) {
    if (text.size() < 32) {
      packed_.U8(kFixText | text.size()).Put(text);
    } else {
      Sized(kText8, text);
    }
  }
  // The forms with 8, 16 and 32-bit lengths follow one another from `first`.
  void Sized(uint8_t first, std::string_view body) {
    const int form = body.size() <= UINT8_MAX ? 0 : body.size() <= UINT16_MAX ? 1 : 2;
    packed_.U8(first + form).Prefixed(size_t{1} << form, AsBytes(body));
  }

  ByteWriter packed_;
};

Result<uint32_t> Length(ByteReader& reader, int width) {
  if (width == 1) return TRY(reader.U8());
  if (width == 2) return TRY(reader.U16());
  return TRY(reader.U32());
}

Result<Head> ReadHead(ByteReader& reader) {
  if (reader.empty()) return Fail(kErrUnexpectedEof);
  const uint8_t first = *reader.U8();
  const auto sized = [&](Kind kind, int width) -> Result<Head> {
    const Result<uint32_t> length = Length(reader, width);
    if (!length) return Fail("msgpack: bad value");
    return Head{kind, *length};
  };
  if (first >> 4 == kFixMap >> 4) return Head{Kind::kMap, first & 0x0fu};
  if (first >> 5 == kFixText >> 5) return Head{Kind::kText, first & 0x1fu};
  if (first == kNil) return Head{Kind::kNil, 0};
  if (first >= kBinary8 && first < kBinary8 + 3)
    return sized(Kind::kBinary, 1 << (first - kBinary8));
  if (first >= kText8 && first < kText8 + 3) return sized(Kind::kText, 1 << (first - kText8));
  if (first == kMap16 || first == kMap16 + 1) return sized(Kind::kMap, 2 << (first - kMap16));
  // An extension's type follows its length.
  Head extension{Kind::kExtension, 0};
  if (first >= kFixExtension1 && first < kFixExtension1 + 5) {
    extension.length = 1u << (first - kFixExtension1);
  } else if (first >= kExtension8 && first < kExtension8 + 3) {
    extension = TRY(sized(Kind::kExtension, 1 << (first - kExtension8)));
  } else if (first == kNever) {
    return Fail("msgpack: bad value");
  } else {
    // Numbers, booleans and arrays, which no record holds.
    return Head{Kind::kOther, 0};
  }
  if (reader.empty()) return Fail("msgpack: bad value");
  TRY(reader.Skip(1));
  return extension;
}

// A text, a byte string or an extension's content.
Result<ByteView> ReadBody(ByteReader& reader) {
  const Head head = TRY(ReadHead(reader));
  if (head.kind == Kind::kNil) return ByteView();
  if (head.kind == Kind::kMap || head.kind == Kind::kOther) return Fail("msgpack: unexpected type");
  return reader.Take(head.length);
}

Status ReadMap(std::string_view packed,
               const std::function<Status(std::string_view key, ByteView value)>& take) {
  ByteReader reader(AsBytes(packed));
  const Head map = TRY(ReadHead(reader));
  if (map.kind != Kind::kMap) return Fail("msgpack: not a map");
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
