#include "core/Corvane/transport/sudoku/crypto/record_conn.h"

#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

const Bytes kUp(32, 1), kDown(32, 2);

std::shared_ptr<RecordConn> Writer(const StreamPtr& wire, std::string_view method = "") {
  return Must(RecordConn::New(wire, method, kUp, kDown));
}

// The records of `wire`: their payload sizes and positions.
std::vector<std::tuple<size_t, uint32_t, uint64_t>> Records(ByteView wire) {
  std::vector<std::tuple<size_t, uint32_t, uint64_t>> records;
  ByteReader reader(wire);
  while (!reader.empty()) {
    const ByteView record = Must(reader.Prefixed(2));
    records.emplace_back(record.size() - 28, LoadBigEndian<uint32_t>(record),
                         LoadBigEndian<uint64_t>(record.subspan(4)));
  }
  return records;
}

TEST(RecordConn, SplitsLargeWritesIntoNumberedRecords) {
  for (const std::string_view method : {"", "aes-128-gcm", "chacha20-poly1305"}) {
    const auto wire = std::make_shared<ScriptedStream>();
    const auto writer = Writer(wire, method);
    ASSERT_OK(writer->Write(PatternBytes(100'000)));
    ASSERT_OK(writer->Write(AsBytes("hello")));
    const auto records = Records(wire->written());
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(std::get<0>(records[0]), 65507);
    EXPECT_EQ(std::get<0>(records[1]), 34493);
    EXPECT_EQ(std::get<0>(records[2]), 5);
    EXPECT_EQ(std::get<1>(records[0]), std::get<1>(records[2]));
    EXPECT_EQ(std::get<2>(records[0]) + 2, std::get<2>(records[2]));
    EXPECT_EQ(wire->written().size(), 100'000 + 2 * 30 + 35);
  }
}

TEST(RecordConn, DecodesRecordsCutOrTamperedAnywhere) {
  for (const std::string_view method : {"aes-128-gcm", "chacha20-poly1305"}) {
    const auto wire = std::make_shared<ScriptedStream>();
    const auto writer = Writer(wire, method);
    const Bytes plain = PatternBytes(300);
    ASSERT_OK(writer->Write(ByteView(plain).first(100)));
    ASSERT_OK(writer->Write(ByteView(plain).subspan(100)));
    const Decoder decode = [&](StreamPtr in) -> Result<StreamPtr> {
      return RecordConn::New(std::move(in), method, kDown, kUp);
    };
    EXPECT_OK(CheckDecoder(decode, wire->written(), plain));
    EXPECT_OK(CheckTamperProof(decode, wire->written(), plain));
  }
}

TEST(RecordConn, RefusesRecordsOutOfPlace) {
  const auto wire = std::make_shared<ScriptedStream>();
  const auto writer = Writer(wire);
  ASSERT_OK(writer->Write(AsBytes("one")));
  const Bytes first = wire->written();
  ASSERT_OK(writer->Write(AsBytes("two")));
  const Bytes both = wire->written();
  const Bytes second(both.begin() + ptrdiff_t(first.size()), both.end());

  const auto read_all = [](const Bytes& input) {
    const auto reader =
        Must(RecordConn::New(std::make_shared<ScriptedStream>(input), "", kDown, kUp));
    std::array<uint8_t, 16> buffer;
    Result<size_t> got = 0;
    while ((got = reader->Read(buffer))) continue;
    return ErrorText(got);
  };
  Bytes replayed = both;
  replayed.insert(replayed.end(), first.begin(), first.end());
  const uint64_t seq = LoadBigEndian<uint64_t>(ByteView(first).subspan(6));
  const uint32_t epoch = LoadBigEndian<uint32_t>(ByteView(first).subspan(2));
  EXPECT_EQ(read_all(replayed),
            fmt::format("out of order: epoch={} got={} want={}", epoch, seq, seq + 2));
  Bytes swapped = second;
  swapped.insert(swapped.end(), first.begin(), first.end());
  EXPECT_EQ(read_all(swapped),
            fmt::format("out of order: epoch={} got={} want={}", epoch, seq, seq + 2));
  Bytes older = both;
  Bytes stale = first;
  StoreBigEndian<uint32_t>(MutableBytes(stale).subspan(2), epoch - 1);
  older.insert(older.end(), stale.begin(), stale.end());
  EXPECT_TRUE(read_all(older).starts_with("replayed epoch: got "));
  Bytes jump = both;
  Bytes far = second;
  StoreBigEndian<uint32_t>(MutableBytes(far).subspan(2), epoch + 9);
  jump.insert(jump.end(), far.begin(), far.end());
  EXPECT_EQ(read_all(jump), "epoch jump too large: got=9 want<=8");
  EXPECT_EQ(read_all(Bytes(first.begin(), first.begin() + 2)), "unexpected EOF");
  EXPECT_EQ(read_all(Hex("000b 0000")), "frame too short");
}

TEST(RecordConn, MovesToTheNextEpochAfterItsShare) {
  const auto wire = std::make_shared<ScriptedStream>();
  const auto writer = Writer(wire);
  const Bytes chunk(1 << 20);
  for (int i = 0; i < 32; ++i) ASSERT_OK(writer->Write(chunk));
  ASSERT_OK(writer->Write(AsBytes("x")));
  const auto records = Records(wire->written());
  EXPECT_EQ(std::get<1>(records.back()), std::get<1>(records.front()) + 1);
  const auto reader =
      Must(RecordConn::New(std::make_shared<ScriptedStream>(wire->written()), "", kDown, kUp));
  EXPECT_EQ(Must(ReadBytes(*reader, (32 << 20) + 1)).back(), 'x');
}

TEST(RecordConn, ChecksKeysAndMethods) {
  const auto wire = std::make_shared<ScriptedStream>();
  EXPECT_EQ(ErrorText(RecordConn::New(wire, "", Bytes(31), kDown)),
            "invalid send base key: need at least 32 bytes, got 31");
  EXPECT_EQ(ErrorText(RecordConn::New(nullptr, "", kUp, kDown)), "nil conn");
  const auto odd = Writer(wire, "aes-256-gcm");
  EXPECT_EQ(ErrorText(odd->Write(AsBytes("x"))), "unsupported cipher: aes-256-gcm");
  const auto none = Must(RecordConn::New(wire, "none", {}, {}));
  ASSERT_OK(none->Write(AsBytes("plain")));
  EXPECT_EQ(AsText(wire->written()), "plain");
}

TEST(RecordConn, RekeyStartsBothSidesAfresh) {
  const auto wire = std::make_shared<ScriptedStream>();
  const auto writer = Writer(wire);
  ASSERT_OK(writer->Write(AsBytes("before")));
  const Bytes new_up(32, 3), new_down(32, 4);
  ASSERT_OK(writer->Rekey(new_up, new_down));
  ASSERT_OK(writer->Write(AsBytes("after")));
  const auto reader =
      Must(RecordConn::New(std::make_shared<ScriptedStream>(wire->written()), "", kDown, kUp));
  EXPECT_EQ(AsText(Must(ReadBytes(*reader, 6))), "before");
  ASSERT_OK(reader->Rekey(new_down, new_up));
  EXPECT_EQ(AsText(Must(ReadBytes(*reader, 5))), "after");
}

TEST(UserKeys, GiveOnePointForAScalarAndItsSplit) {
  const std::string master = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string split =
      std::string("0200000000000000000000000000000000000000000000000000000000000000") +
      "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const EdPoint one = Must(RecoverPublicKey(master));
  EXPECT_EQ(EncodePoint(one), "5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_EQ(EncodePoint(Must(RecoverPublicKey(split))), EncodePoint(one));
  EXPECT_TRUE(IsValidPoint(one));
  EXPECT_EQ(ErrorText(RecoverPublicKey("zz")).substr(0, 12), "invalid hex:");
  EXPECT_EQ(ErrorText(RecoverPublicKey("00")),
            "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  EXPECT_TRUE(ErrorText(RecoverPublicKey(std::string(64, 'f'))).starts_with("invalid scalar"));
}

}  // namespace
}  // namespace kestrune::sudoku
