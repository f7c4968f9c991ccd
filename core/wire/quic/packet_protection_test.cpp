#include "core/wire/quic/packet_protection.h"

#include <gtest/gtest.h>

#include "core/wire/quic/config.h"
#include "core/wire/quic/packet_header.h"
#include "tests/support/hex.h"

namespace kestrune::quic {
namespace {

using test::Hex;

const Bytes kClientDcid = Hex("8394c8f03e515708");

const Bytes kServerPayload =
    Hex("02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
        "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
        "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00"
        "020304");
const Bytes kServerPacket =
    Hex("cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
        "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
        "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
        "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
        "2158407dd074ee");

TEST(PacketProtection, SealsTheServerInitialOfTheVectors) {
  const InitialSecrets secrets = DeriveInitialSecrets(kVersion1, kClientDcid);
  PacketKeys keys = *PacketKeys::New(kVersion1, InitialSuite(), secrets.server);
  Bytes packet = Hex("c1000000010008f067a5502a4262b50040750001");
  const size_t pn_offset = packet.size() - 2;
  Append(packet, kServerPayload);
  packet.resize(packet.size() + kTagSize);
  const MutableBytes whole(packet);
  keys.cipher.Seal(whole.subspan(pn_offset + 2), 1, whole.first(pn_offset + 2));
  MaskHeader(*keys.header, whole, pn_offset, 2);
  EXPECT_EQ(packet, kServerPacket);
}

TEST(PacketProtection, OpensTheServerInitialAndRefusesAFlippedBit) {
  const InitialSecrets secrets = DeriveInitialSecrets(kVersion1, kClientDcid);
  PacketKeys keys = *PacketKeys::New(kVersion1, InitialSuite(), secrets.server);
  for (const bool flip : {false, true}) {
    Bytes packet = kServerPacket;
    if (flip) packet[40] ^= 0x04;
    const PacketHeader header = *ParseHeader(packet, 0);
    ASSERT_EQ(header.type, PacketType::kInitial);
    const MutableBytes whole(packet);
    const size_t pn_size = *UnmaskHeader(*keys.header, whole, header.pn_offset);
    ASSERT_EQ(pn_size, 2u);
    const size_t header_size = header.pn_offset + pn_size;
    auto plain = keys.cipher.Open(whole.subspan(header_size, header.size - header_size), 1,
                                  whole.first(header_size));
    if (flip) {
      EXPECT_FALSE(plain.has_value());
    } else {
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(ToBytes(*plain), kServerPayload);
    }
  }
}

TEST(PacketProtection, ChaChaShortHeaderOfTheVectors) {
  const Bytes secret = Hex("9ac312a7f877468ebe69422748ad00a1 5443f18203a07d6060f688f30f21632b");
  const auto* suite = tls::FindCipherSuite(tls::kVersionTls13, 0x1303);
  PacketKeys keys = *PacketKeys::New(kVersion1, *suite, secret);
  Bytes packet = Hex("4200bff4 01");
  packet.resize(packet.size() + kTagSize);
  const MutableBytes whole(packet);
  keys.cipher.Seal(whole.subspan(4), 654360564, whole.first(4));
  MaskHeader(*keys.header, whole, 1, 3);
  EXPECT_EQ(packet, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));
  const PacketCipher next = *keys.cipher.Next();
  EXPECT_EQ(ToBytes(next.secret()),
            Hex("1223504755036d556342ee9361d25342 1a826c9ecdf3c7148684b36b714881f9"));
}

TEST(PacketProtection, RetryTagOfTheVectors) {
  const Bytes retry =
      Hex("ff000000010008f067a5502a4262b574 6f6b656e04a265ba2eff4d829058fb3f 0f2496ba");
  const ByteView body = ByteView(retry).first(retry.size() - 16);
  const auto tag = RetryIntegrityTag(kVersion1, kClientDcid, body);
  EXPECT_EQ(ToBytes(tag), ToBytes(ByteView(retry).last(16)));
}

TEST(PacketNumbers, DecodeAndSizeAsTheExamples) {
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  EXPECT_EQ(PacketNumberSize(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberSize(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(PacketNumberSize(5, -1), 1u);
}

}  // namespace
}  // namespace kestrune::quic
