// The decoders of what a peer sends: frames, transport parameters and packet headers, whole, cut
// short at every byte, and lying about their sizes.
#include <gtest/gtest.h>

#include "core/wire/quic/frames.h"
#include "core/wire/quic/packet_header.h"
#include "core/wire/quic/range_set.h"
#include "core/wire/quic/transport_error.h"
#include "core/wire/quic/transport_parameters.h"
#include "core/wire/quic/varint.h"
#include "platform/random.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::quic {
namespace {

using test::Hex;

// One frame of every kind, with fields that need long varints.
Bytes EveryFrame() {
  // The order matters, since the tests below pick frames out by index: the ACK is 1, the first
  // STREAM is 6 and the application close is 18. A frame added in the middle shifts those indices
  // and the expected count of 22.
  ByteWriter writer;
  WritePing(writer);
  // Ranges go from the highest down. After 90..100 the next one is coded as a gap of 90 - 60 - 2 =
  // 28 and a length of 10, the last as a gap of 50 - 3 - 2 = 45 and a length of 3.
  WriteAck(writer, {{90, 100}, {50, 60}, {0, 3}}, 1234);
  WriteResetStream(writer, {4, 77, 1 << 20});
  WriteStopSending(writer, {8, 5});
  WriteCrypto(writer, 70000, AsBytes("hello"));
  WriteNewToken(writer, AsBytes("token"));
  WriteStream(writer, 12, 1 << 30, AsBytes("data"), true, false);
  WriteMaxData(writer, uint64_t{1} << 40);
  WriteMaxStreamData(writer, 12, 99);
  WriteMaxStreams(writer, false, uint64_t{1} << 60);
  WriteDataBlocked(writer, 5);
  WriteStreamDataBlocked(writer, 12, 6);
  WriteStreamsBlocked(writer, true, 7);
  WriteNewConnectionId(writer, {3, 1, AsBytes("12345678"), {}});
  WriteRetireConnectionId(writer, 2);
  WritePathChallenge(writer, {1, 2, 3, 4, 5, 6, 7, 8});
  WritePathResponse(writer, {8, 7, 6, 5, 4, 3, 2, 1});
  WriteConnectionClose(writer, {false, 0x0a, 0x08, AsBytes("why")});
  WriteConnectionClose(writer, {true, 42, 0, AsBytes("app")});
  WriteHandshakeDone(writer);
  WriteDatagram(writer, AsBytes("dgram"), false);
  // Written without a length, so it takes in whatever follows it and has to stay the last frame.
  WriteStream(writer, 16, 0, AsBytes("to the end"), false, true);
  return writer.Take();
}

// Stops at the first frame that fails and drops the ones already read. The loop ends because each
// frame that is read uses up at least its type byte.
Result<std::vector<Frame>> ReadAllFrames(ByteView bytes) {
  ByteReader reader(bytes);
  std::vector<Frame> frames;
  while (!reader.empty()) frames.push_back(TRY(ReadFrame(reader)));
  return frames;
}

TEST(Frames, ReadBackWhatWasWritten) {
  const Bytes bytes = EveryFrame();
  const std::vector<Frame> frames = test::Must(ReadAllFrames(bytes));
  ASSERT_EQ(frames.size(), 22u);
  const auto& ack = std::get<AckFrame>(frames[1]);
  ASSERT_EQ(ack.ranges.size(), 3u);
  EXPECT_EQ(ack.ranges[1].smallest, 50u);
  EXPECT_EQ(ack.ranges[1].largest, 60u);
  EXPECT_EQ(ack.ranges[2].smallest, 0u);
  EXPECT_EQ(ack.ack_delay, 1234u);
  const auto& stream = std::get<StreamFrame>(frames[6]);
  EXPECT_EQ(stream.offset, uint64_t{1} << 30);
  EXPECT_TRUE(stream.fin);
  EXPECT_EQ(AsText(stream.data), "data");
  EXPECT_EQ(std::get<MaxStreamsFrame>(frames[9]).maximum, uint64_t{1} << 60);
  EXPECT_EQ(AsText(std::get<ConnectionCloseFrame>(frames[18]).reason), "app");
  EXPECT_EQ(AsText(std::get<StreamFrame>(frames[21]).data), "to the end");
}

// Reads every proper prefix of the packet. A prefix that ends inside a frame has to fail as a
// whole, however many complete frames come before the cut.
TEST(Frames, EveryCutFailsCleanlyOrEndsOnAFrame) {
  const Bytes bytes = EveryFrame();
  // Where each frame ends; the last runs to the end of its packet and so ends anywhere.
  std::vector<size_t> ends;
  ByteReader reader(bytes);
  while (!reader.empty()) {
    (void)ReadFrame(reader);
    // What the reader has used up so far is the offset just past this frame.
    ends.push_back(bytes.size() - reader.remaining());
  }
  // Starts at 1 because an empty prefix reads as an empty list without error, while 0 is not among
  // the recorded ends.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    const auto frames = ReadAllFrames(ByteView(bytes).first(cut));
    // The last frame has a one-byte type, a one-byte stream id and no length. From two bytes past
    // the end of the frame before it, any cut just leaves it less data; one byte past, the stream
    // id is missing and reading must fail.
    const bool at_frame =
        std::find(ends.begin(), ends.end(), cut) != ends.end() || cut >= ends[ends.size() - 2] + 2;
    if (!at_frame) {
      EXPECT_FALSE(frames.has_value()) << cut;
      if (!frames) {
        EXPECT_NE(TransportCodeOf(frames.error()), 1u) << cut;
      }
    }
  }
}

TEST(Frames, RefuseWhatALengthOrCountWouldOverrun) {
  struct Row {
    const char* name;
    Bytes bytes;
    TransportCode code;
  };
  // Each row breaks one rule and keeps the rest well formed. The 21-byte connection id is followed
  // by 37 zero bytes, enough for the id and its 16-byte token, so only its length can be refused.
  // In the gap row, 5 is the only number in the first range and a gap of 5 would need a smallest
  // number of at least 7. The stream row starts at the largest varint, so its two bytes run past
  // it.
  const Row rows[] = {
      // Claims four billion ranges in a few bytes: refused before anything is kept.
      {"ack range count", Hex("02 05 00 bfffffff 00"), TransportCode::kFrameEncodingError},
      {"ack below zero", Hex("02 05 00 00 06"), TransportCode::kFrameEncodingError},
      {"ack gap below zero", Hex("02 05 00 01 00 05 00"), TransportCode::kFrameEncodingError},
      {"crypto longer than the packet", Hex("06 00 4100 aa"), TransportCode::kFrameEncodingError},
      {"stream past 2^62", Hex("0e 00 ffffffffffffffff 02 aabb"),
       TransportCode::kFrameEncodingError},
      {"stream count above 2^60", Hex("12 d000000000000001"), TransportCode::kFrameEncodingError},
      {"connection id of 21 bytes", Hex("18 01 00 15" + std::string(74, '0')),
       TransportCode::kFrameEncodingError},
      {"retiring ahead", Hex("18 01 02 08 0102030405060708" + std::string(32, '0')),
       TransportCode::kFrameEncodingError},
      {"empty token", Hex("07 00"), TransportCode::kFrameEncodingError},
      {"unknown type", Hex("21"), TransportCode::kFrameEncodingError},
      {"padded type", Hex("4001"), TransportCode::kProtocolViolation},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ByteReader reader(row.bytes);
    const auto frame = ReadFrame(reader);
    // Stops here if the frame was accepted, because there is then no error for the next line to
    // read.
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(TransportCodeOf(frame.error()), static_cast<uint64_t>(row.code));
  }
}

TEST(Frames, KeepABoundedNumberOfAckRanges) {
  ByteWriter writer;
  std::vector<AckRange> ranges;
  // Gives the single numbers 10000, 9998 and so on down to 8002. One missing number between
  // neighbours is the closest that separate ranges can lie, and is coded as a gap of 0.
  for (uint64_t i = 0; i < 1000; ++i) ranges.push_back({10000 - 2 * i, 10000 - 2 * i});
  WriteAck(writer, ranges, 0);
  ByteReader reader(writer.view());
  const AckFrame ack = std::get<AckFrame>(test::Must(ReadFrame(reader)));
  // The ranges beyond the limit are dropped but still have to be read through, or the next frame
  // would start in the middle of this one.
  EXPECT_TRUE(reader.empty());
  EXPECT_EQ(ack.ranges.size(), kMaxAckRanges);
}

// Includes parameters that only a server may send, such as the original destination connection id,
// so the result has to be decoded as coming from a server.
TransportParameters SomeParameters() {
  TransportParameters parameters;
  parameters.original_destination_connection_id = Hex("0102030405060708");
  parameters.max_idle_timeout_ms = 30000;
  parameters.stateless_reset_token = std::array<uint8_t, 16>{1};
  parameters.initial_max_data = 1 << 20;
  parameters.initial_max_streams_bidi = uint64_t{1} << 60;
  parameters.active_connection_id_limit = 4;
  parameters.initial_source_connection_id = Hex("aabbccdd");
  parameters.versions = std::vector<uint32_t>{1, 0x6b3343cf};
  parameters.max_datagram_frame_size = 65535;
  return parameters;
}

TEST(TransportParameters, ReadBackAndSurviveEveryCut) {
  const Bytes bytes = SomeParameters().Encode();
  const TransportParameters read = test::Must(TransportParameters::Decode(bytes, true));
  EXPECT_EQ(read.initial_max_streams_bidi, uint64_t{1} << 60);
  EXPECT_EQ(read.versions, (std::vector<uint32_t>{1, 0x6b3343cf}));
  EXPECT_EQ(read.initial_source_connection_id, Hex("aabbccdd"));
  // A cut between two parameters can leave a shorter list that is still valid, so success is
  // allowed here and only the code of a failure is checked.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const auto cut_read = TransportParameters::Decode(ByteView(bytes).first(cut), true);
    if (!cut_read) {
      EXPECT_EQ(TransportCodeOf(cut_read.error()),
                static_cast<uint64_t>(TransportCode::kTransportParameterError));
    }
  }
}

TEST(TransportParameters, RefuseWhatTheRulesForbid) {
  struct Row {
    const char* name;
    Bytes bytes;
    bool from_server;
  };
  // Values sit just outside their limits where there is one: 44af is 1199 where 1200 is the least
  // UDP payload, hex 15 is 21 where 20 is the most, and d000000000000001 is 2^60 + 1. The first
  // row fails only because its sender is a client.
  const Row rows[] = {
      {"client sends a server's parameter", Hex("00 04 01020304"), false},
      {"stream limit above 2^60", Hex("08 08 d000000000000001"), true},
      {"small udp payload", Hex("03 02 44af"), true},
      {"ack delay exponent above 20", Hex("0a 01 15"), true},
      {"connection id limit below 2", Hex("0e 01 01"), true},
      {"repeated", Hex("04 01 01 04 01 02"), true},
      {"length past the end", Hex("04 09 01"), true},
      {"version 0", Hex("11 08 00000001 00000000"), true},
      {"connection id too long", Hex("0f 15" + std::string(42, '1')), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(TransportParameters::Decode(row.bytes, row.from_server).has_value());
  }
  // Grease and unknown ones are passed over.
  EXPECT_TRUE(TransportParameters::Decode(Hex("1b 02 abcd 4f00 00"), false).has_value());
}

// A peer may name any idle time-out that a varint holds: one beyond any clock is the longest that a
// setting can name.
TEST(TransportParameters, AnIdleTimeOutBeyondAnyClockIsTheLongest) {
  // The four-byte varint 80002710 holds hex 2710, which is 10000 milliseconds.
  TransportParameters read = test::Must(TransportParameters::Decode(Hex("01 04 80002710"), true));
  EXPECT_EQ(read.IdleTimeout(), 10s);
  // All ones is the largest varint, 2^62 - 1 milliseconds; converting it to a finer clock unit
  // unchecked could overflow.
  read = test::Must(TransportParameters::Decode(Hex("01 08 ffffffffffffffff"), true));
  EXPECT_EQ(read.IdleTimeout(), kLongestSetting);
}

TEST(PacketHeaders, ACutInitialIsRefusedAndAShortHeaderNeedsItsId) {
  const Bytes initial =
      Hex("cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
          "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
          "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
          "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
          "2158407dd074ee");
  // The 8 is the length of the id expected in a short header, which does not carry one. A long
  // header states its own lengths: here an empty destination id and a source id of 8 bytes.
  const PacketHeader whole = test::Must(ParseHeader(initial, 8));
  EXPECT_EQ(whole.size, initial.size());
  EXPECT_EQ(whole.scid.size(), 8u);
  // The length field 4075 promises 117 bytes after it, which is exactly what the packet holds, so
  // losing even the last byte must be noticed.
  for (size_t cut = 0; cut < initial.size(); ++cut) {
    EXPECT_FALSE(ParseHeader(ByteView(initial).first(cut), 8).has_value()) << cut;
  }
  // A short header with two bytes after the first, where the id alone needs eight.
  EXPECT_FALSE(ParseHeader(Hex("40 0102"), 8).has_value());
  EXPECT_FALSE(ParseHeader(Hex("00 0102030405060708 00"), 8).has_value());  // no fixed bit
  // An id longer than version 1 allows.
  EXPECT_FALSE(ParseHeader(Hex("c0 00000001 15" + std::string(80, '0')), 8).has_value());
}

TEST(Varints, DecodeTheExamplesAndRoundTrip) {
  // The last two rows both give 37: ReadVarint takes a value in more bytes than it needs, and a
  // caller that wants the shortest form has to check for it, as ReadFrame does for frame types.
  for (const auto& [hex, value] :
       std::vector<std::pair<const char*, uint64_t>>{{"c2197c5eff14e88c", 151288809941952652u},
                                                     {"9d7f3e7d", 494878333u},
                                                     {"7bbd", 15293u},
                                                     {"25", 37u},
                                                     {"4025", 37u}}) {
    const Bytes bytes = Hex(hex);
    ByteReader reader(bytes);
    EXPECT_EQ(test::Must(ReadVarint(reader)), value);
  }
  // These lie on both sides of the size steps: 63 fits one byte and 64 needs two, 16383 fits two
  // and 16384 needs four.
  for (const uint64_t value :
       {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384}, kMaxVarint}) {
    ByteWriter writer;
    WriteVarint(writer, value);
    EXPECT_EQ(writer.size(), VarintSize(value));
    ByteReader reader(writer.view());
    EXPECT_EQ(test::Must(ReadVarint(reader)), value);
  }
}

TEST(RangeSets, AgreeWithASetOfNumbersOnRandomInput) {
  RangeSet ranges;
  // The largest end is 499 + 39 = 538, so 600 entries hold every range and leave some numbers that
  // must never appear in the set.
  std::vector<bool> naive(600, false);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t start = platform::RandomBelow(500);
    // The length may be 0, which makes an empty range that must add nothing.
    const uint64_t end = start + platform::RandomBelow(40);
    ranges.Add(start, end);
    for (uint64_t v = start; v < end; ++v) naive[v] = true;
    // Removes on every hundredth round, so that later additions meet ranges that were cut. The
    // last round is one of these, and the comparison follows it directly.
    if (i % 100 == 99) {
      const uint64_t below = platform::RandomBelow(100);
      ranges.RemoveBelow(below);
      for (uint64_t v = 0; v < below; ++v) naive[v] = false;
    }
  }
  for (uint64_t v = 0; v < naive.size(); ++v) EXPECT_EQ(ranges.Contains(v), naive[v]) << v;
  // 0 stands for no range seen yet. No real range can end there, since its end lies above its
  // start.
  uint64_t previous_end = 0;
  for (const auto& [start, end] : ranges.ranges()) {
    EXPECT_LT(start, end);
    EXPECT_TRUE(previous_end == 0 || start > previous_end);  // disjoint and not touching
    previous_end = end;
  }
}

}  // namespace
}  // namespace kestrune::quic
