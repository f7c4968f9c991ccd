#include "core/Corvane/transport/ssr/protocol.h"
#include "core/wire/crypto/digest.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/ssr/server_side.h"
#include "tests/support/streams.h"

namespace kestrune::ssr {
namespace {

using crypto::Hash;
using namespace test;

const Bytes kKey = Bytes(16, 0x11);
const Bytes kIv = Bytes(16, 0x22);
const Bytes kDomainAddress = Hex("03 0b 6578616d706c652e636f6d 01bb");  // 15 bytes

ProtocolPtr Aes128(std::string_view name, std::string param = "") {
  return Must(PickProtocol(name, {crypto::ToSecret(kKey), 0, std::move(param)}));
}

// The request that the first write of a connection goes out in.
Bytes Request(const ProtocolPtr& protocol, ByteView first = kDomainAddress) {
  const auto wire = std::make_shared<ScriptedStream>();
  EXPECT_OK(protocol->StreamConn(wire, kIv)->Write(first));
  return wire->written();
}

Bytes MacOf(Hash hash, ByteView key, ByteView data) {
  Bytes mac = crypto::Hmac(hash, key, {data});
  mac.resize(4);
  return mac;
}

TEST(AuthAes128, NamesTheUserOfTheParameter) {
  struct Case {
    std::string_view name;
    std::string param;
    Hash hash;
    Bytes user_key;
    std::optional<Bytes> user_id;  // random without one
  };
  const Case cases[] = {
      {"auth_aes128_md5", "1234:secret", Hash::kMd5,
       crypto::Digest(Hash::kMd5, {AsBytes("secret")}), Hex("d2040000")},
      {"auth_aes128_sha1", "1234:secret", Hash::kSha1,
       crypto::Digest(Hash::kSha1, {AsBytes("secret")}), Hex("d2040000")},
      {"auth_aes128_md5", "12a4:secret", Hash::kMd5, kKey, std::nullopt},
      {"auth_aes128_sha1", "", Hash::kSha1, kKey, std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes request = Request(Aes128(c.name, c.param));
    // Random byte, MAC, user, AES block, MAC, padding, the 15-byte head, MAC.
    ASSERT_GE(request.size(), 50) << c.param;
    EXPECT_LE(request.size(), 50 + 1023);
    EXPECT_EQ(ToBytes(ByteView(request).subspan(request.size() - 19, 15)), kDomainAddress);
    const ByteView body = ByteView(request).first(request.size() - 4);
    EXPECT_EQ(MacOf(c.hash, c.user_key, body), ToBytes(ByteView(request).last(4))) << c.param;
    Bytes request_key = kIv;
    Append(request_key, kKey);
    EXPECT_EQ(ToBytes(ByteView(MacOf(c.hash, request_key, ByteView(request).first(1))).first(4)),
              ToBytes(ByteView(request).subspan(1, 4)));
    if (c.user_id) {
      EXPECT_EQ(ToBytes(ByteView(request).subspan(7, 4)), *c.user_id);
    }
  }
}

TEST(AuthAes128, PadsChunksUpToASegment) {
  struct Case {
    size_t write;
    size_t least;  // the first packet's size
    size_t most;
  };
  const Case cases[] = {
      {1451, 1460, 1460},             // fills a segment exactly
      {1452, 1461, 1461 + 1458 + 2},  // may pad into a second
      {3000, 3009, 3009 + 31},
      {32759, 8109, 8109},  // a big write is not padded at all
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      const auto wire = std::make_shared<ScriptedStream>();
      const StreamPtr conn = Aes128("auth_aes128_md5")->StreamConn(wire, kIv);
      ASSERT_OK(conn->Write(kDomainAddress));
      const size_t request = wire->written().size();
      ASSERT_OK(conn->Write(Bytes(c.write, 1)));
      const size_t size = LoadLittleEndian<uint16_t>(ByteView(wire->written()).subspan(request));
      EXPECT_GE(size, c.least) << c.write;
      EXPECT_LE(size, c.most) << c.write;
    }
  }
}

TEST(AuthAes128, DecodesTheServersNumberedPackets) {
  for (const std::string_view name : {"auth_aes128_md5", "auth_aes128_sha1"}) {
    const Bytes payload = PatternBytes(9000);
    const auto server_wire = std::make_shared<ScriptedStream>();
    ASSERT_OK(Must(SsrServerSide(server_wire, kIv, {.protocol = std::string(name), .key = kKey}))
                  ->Write(payload));
    const Decoder decoder = [&](StreamPtr in) -> Result<StreamPtr> {
      return Aes128(name)->StreamConn(in, kIv);
    };
    EXPECT_OK(CheckDecoder(decoder, server_wire->written(), payload)) << name;
    EXPECT_OK(CheckTamperProof(decoder, server_wire->written(), payload)) << name;
    // Out of order, the numbers no longer match: the second packet is not the first.
    Bytes skipped = server_wire->written();
    skipped.erase(skipped.begin(), skipped.begin() + LoadLittleEndian<uint16_t>(skipped));
    const StreamPtr conn = Aes128(name)->StreamConn(std::make_shared<ScriptedStream>(skipped), kIv);
    EXPECT_EQ(ErrorText(ReadText(*conn, 1)), "auth_aes128 decode data wrong mac");
    EXPECT_EQ(ErrorText(ReadText(*conn, 1)), "auth_aes128 decode data wrong mac");
  }
}

}  // namespace
}  // namespace kestrune::ssr
