#include "core/Corvane/transport/ssr/protocol.h"
#include "core/Corvane/transport/ssr/tools.h"
#include "core/wire/crypto/digest.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/ssr/server_side.h"
#include "tests/support/streams.h"

namespace kestrune::ssr {
namespace {

using namespace test;

const Bytes kKey = Bytes(16, 0x11);
const Bytes kIv = Bytes(16, 0x22);
const Bytes kIPv4Address = Hex("01 c0000201 01bb");

ProtocolPtr Sha1V4() { return Must(PickProtocol("auth_sha1_v4", {crypto::ToSecret(kKey)})); }

// What the client writes, as the server would frame its answer.
Bytes ServerPackets(ByteView payload) {
  const auto wire = std::make_shared<ScriptedStream>();
  const StreamPtr server =
      Must(SsrServerSide(wire, kIv, {.protocol = "auth_sha1_v4", .key = kKey}));
  EXPECT_OK(server->Write(payload));
  return wire->written();
}

TEST(AuthSha1V4, PutsTheAddressInAnAuthenticatedRequest) {
  const ProtocolPtr protocol = Sha1V4();
  uint32_t last_id = 0;
  for (int i = 0; i < 20; ++i) {
    const auto wire = std::make_shared<ScriptedStream>();
    ASSERT_OK(protocol->StreamConn(wire, kIv)->Write(kIPv4Address));
    const Bytes& packet = wire->written();
    const size_t size = LoadBigEndian<uint16_t>(packet);
    ASSERT_EQ(size, packet.size());
    // Length, CRC, random part, identity, the 7-byte head and a 10-byte MAC.
    const size_t random =
        packet[6] == 0xff ? LoadBigEndian<uint16_t>(ByteView(packet).subspan(7)) : packet[6];
    EXPECT_EQ(size, 6 + random + 12 + 7 + 10);
    EXPECT_LE(random, 511 + 3);
    Bytes checked = ToBytes(ByteView(packet).first(2));
    Append(checked, AsBytes("auth_sha1_v4"));
    Append(checked, kKey);
    EXPECT_EQ(Crc32(checked), LoadLittleEndian<uint32_t>(ByteView(packet).subspan(2)));
    Bytes mac_key = kIv;
    Append(mac_key, kKey);
    EXPECT_EQ(ToBytes(ByteView(packet).last(10)),
              ToBytes(ByteView(crypto::Hmac(crypto::Hash::kSha1, mac_key,
                                            {ByteView(packet).first(size - 10)}))
                          .first(10)));
    EXPECT_EQ(ToBytes(ByteView(packet).subspan(size - 17, 7)), kIPv4Address);
    // Each connection of the proxy counts on from the one before.
    const uint32_t id = LoadLittleEndian<uint32_t>(ByteView(packet).subspan(size - 17 - 4));
    if (i > 0) {
      EXPECT_EQ(id, last_id + 1);
    }
    last_id = id;
  }
}

TEST(AuthSha1V4, CutsBigWritesIntoPacketsWithoutPadding) {
  const auto wire = std::make_shared<ScriptedStream>();
  const StreamPtr conn = Sha1V4()->StreamConn(wire, kIv);
  ASSERT_OK(conn->Write(kIPv4Address));
  const size_t request = wire->written().size();
  ASSERT_OK(conn->Write(Bytes(20000, 7)));
  ByteView packets = ByteView(wire->written()).subspan(request);
  for (const size_t size : {8109, 8109, 3809}) {
    ASSERT_GE(packets.size(), size);
    EXPECT_EQ(LoadBigEndian<uint16_t>(packets), size);
    EXPECT_EQ(packets[4], 1);  // a random part of its length byte alone
    EXPECT_EQ(Adler32(packets.first(size - 4)),
              LoadLittleEndian<uint32_t>(packets.subspan(size - 4)));
    packets = packets.subspan(size);
  }
  EXPECT_TRUE(packets.empty());
}

TEST(AuthSha1V4, DecodesTheServersPackets) {
  const Bytes payload = PatternBytes(9000);
  const Bytes wire = ServerPackets(payload);
  const Decoder decoder = [](StreamPtr in) -> Result<StreamPtr> {
    return Sha1V4()->StreamConn(in, kIv);
  };
  EXPECT_OK(CheckDecoder(decoder, wire, payload));
  EXPECT_OK(CheckTamperProof(decoder, wire, payload));
}

// A packet that fails a check ends the stream: what follows it can't be trusted.
TEST(AuthSha1V4, EndsTheStreamAtABadPacket) {
  const Bytes good = ServerPackets(AsBytes("after"));
  const auto with_length = [](uint16_t size) {
    Bytes packet = {uint8_t(size >> 8), uint8_t(size), 0, 0, 1};
    StoreLittleEndian<uint16_t>(MutableBytes(packet).subspan(2),
                                uint16_t(Crc32(ByteView(packet).first(2))));
    return packet;
  };
  Bytes beyond = with_length(12);  // its payload would start past its checksum
  beyond[4] = 20;
  beyond.resize(8);
  std::array<uint8_t, 4> sum;
  StoreLittleEndian<uint32_t>(sum, Adler32(beyond));
  Append(beyond, sum);
  const std::pair<Bytes, std::string_view> cases[] = {
      {with_length(6), "auth_sha1_v4 decode data wrong length"},
      {with_length(8192), "auth_sha1_v4 decode data wrong length"},
      {Hex("0010 0000 01"), "auth_sha1_v4 decode data wrong crc32"},
      {beyond, "auth_sha1_v4 decode data wrong length"},
  };
  for (const auto& [bad, error] : cases) {
    Bytes wire = bad;
    if (wire.size() < 12) wire.resize(std::max<size_t>(wire.size(), 12), 0);
    Append(wire, good);
    const StreamPtr conn = Sha1V4()->StreamConn(std::make_shared<ScriptedStream>(wire), kIv);
    EXPECT_EQ(ErrorText(ReadText(*conn, 5)), error);
    EXPECT_EQ(ErrorText(ReadText(*conn, 5)), error);  // and nothing after it
  }
}

}  // namespace
}  // namespace kestrune::ssr
