/*
 * Checks key derivation, sealing, masking, Retry tags and packet number coding against fixed
 * vectors, for both versions where they differ. The packet tests build a packet in the order a
 * sender must use, Seal and then MaskHeader, and compare it byte for byte. The Initial test then
 * runs the receiving path through ParseHeader, UnmaskHeader and Open.
 */
#include "core/wire/quic/packet_protection.h"

#include <gtest/gtest.h>

#include "core/wire/quic/config.h"
#include "core/wire/quic/packet_header.h"
#include "tests/support/hex.h"

namespace kestrune::quic {
namespace {

using test::Hex;

// Seeds the Initial secrets and is also the original id that the Retry tags cover.
const Bytes kClientDcid = Hex("8394c8f03e515708");

const Bytes kServerPayload =
    Hex("02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
        "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
        "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00"
        "020304");
// The server's Initial of the published examples, in both versions.
struct InitialVector {
  const char* name;
  uint32_t version;
  const char* header;  // unprotected, with a two-byte packet number
  const char* packet;
};

// Both headers end in the length 0x4075 and packet number 1. As a two-byte varint the length is
// 117: 2 bytes of number, 99 of payload and 16 of tag.
const InitialVector kInitials[] = {
    {"V1", kVersion1, "c1000000010008f067a5502a4262b50040750001",
     "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
     "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
     "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
     "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
     "2158407dd074ee"},
    {"V2", kVersion2, "d16b3343cf0008f067a5502a4262b50040750001",
     "dc6b3343cf0008f067a5502a4262b500 4075d92faaf16f05d8a4398c47089698"
     "baeea26b91eb761d9b89237bbf872630 17915358230035f7fd3945d88965cf17"
     "f9af6e16886c61bfc703106fbaf3cb4c fa52382dd16a393e42757507698075b2"
     "c984c707f0a0812d8cd5a6881eaf21ce da98f4bd23f6fe1a3e2c43edd9ce7ca8"
     "4bed8521e2e140"},
};

TEST(PacketProtection, SealsAndOpensTheServerInitialOfTheVectors) {
  for (const InitialVector& vector : kInitials) {
    SCOPED_TRACE(vector.name);
    const InitialSecrets secrets = DeriveInitialSecrets(vector.version, kClientDcid);
    PacketKeys keys = *PacketKeys::New(vector.version, InitialSuite(), secrets.server);
    Bytes packet = Hex(vector.header);
    // The header is 20 bytes long, so the number starts at 18 and the payload at 20.
    const size_t pn_offset = packet.size() - 2;
    Append(packet, kServerPayload);
    packet.resize(packet.size() + kTagSize);
    MutableBytes whole(packet);
    keys.cipher.Seal(whole.subspan(pn_offset + 2), 1, whole.first(pn_offset + 2));
    MaskHeader(*keys.header, whole, pn_offset, 2);
    EXPECT_EQ(packet, Hex(vector.packet));

    // And back; with a bit flipped the packet is refused whole.
    for (const bool flip : {false, true}) {
      Bytes received = Hex(vector.packet);
      // Byte 40 lies in the ciphertext beyond the sample, which spans bytes 22 to 37. The header
      // therefore still unmasks correctly and the failure comes from Open alone.
      if (flip) received[40] ^= 0x04;
      // Parsing works before unmasking because the mask leaves the type bits and the length alone.
      // The second argument matters only for short headers.
      const PacketHeader header = *ParseHeader(received, 0);
      ASSERT_EQ(header.type, PacketType::kInitial);
      whole = MutableBytes(received);
      const size_t pn_size = *UnmaskHeader(*keys.header, whole, header.pn_offset);
      ASSERT_EQ(pn_size, 2u);
      const size_t header_size = header.pn_offset + pn_size;
      auto plain = keys.cipher.Open(whole.subspan(header_size, header.size - header_size), 1,
                                    whole.first(header_size));
      ASSERT_EQ(plain.has_value(), !flip);
      if (!flip) {
        EXPECT_EQ(ToBytes(*plain), kServerPayload);
      }
    }
  }
}

// Covers the short header's five-bit mask, the ChaCha20 mask and the secret of the next key phase,
// all from one traffic secret.
TEST(PacketProtection, ChaChaShortHeadersAndKeyUpdatesOfTheVectors) {
  struct Row {
    const char* name;
    uint32_t version;
    const char* packet;
    const char* next_secret;
  };
  const Row rows[] = {
      {"V1", kVersion1, "4cfe4189655e5cd55c41f69080575d7999c25a5bfb",
       "1223504755036d556342ee9361d25342 1a826c9ecdf3c7148684b36b714881f9"},
      {"V2", kVersion2, "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba",
       "c69374c49e3d2a9466fa689e49d476db 5d0dfbc87d32ceeaa6343fd0ae4c7d88"},
  };
  const Bytes secret = Hex("9ac312a7f877468ebe69422748ad00a1 5443f18203a07d6060f688f30f21632b");
  const auto* suite = tls::FindCipherSuite(tls::kVersionTls13, 0x1303);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketKeys keys = *PacketKeys::New(row.version, *suite, secret);
    // A first byte, three bytes of packet number and one of plaintext. The low bits of 0x42 are 2,
    // meaning a three-byte number.
    Bytes packet = Hex("4200bff4 01");
    // This makes 21 bytes, just enough for a sample of 16 that starts at 1 + 4.
    packet.resize(packet.size() + kTagSize);
    const MutableBytes whole(packet);
    // The nonce takes the full number, 0x2700bff4, while the header carries only its low three
    // bytes, 00bff4.
    keys.cipher.Seal(whole.subspan(4), 654360564, whole.first(4));
    MaskHeader(*keys.header, whole, 1, 3);
    EXPECT_EQ(packet, Hex(row.packet));
    EXPECT_EQ(ToBytes(keys.cipher.Next()->secret()), Hex(row.next_secret));
  }
}

// The tag is computed over the packet without its last 16 bytes and compared with those bytes.
// Parsing the same packet must leave only the token between the source id and the tag.
TEST(PacketProtection, RetryTagsOfTheVectors) {
  const std::pair<uint32_t, const char*> retries[] = {
      {kVersion1, "ff000000010008f067a5502a4262b574 6f6b656e04a265ba2eff4d829058fb3f 0f2496ba"},
      {kVersion2, "cf6b3343cf0008f067a5502a4262b574 6f6b656ec8646ce8bfe33952d9555436 65dcc7b6"},
  };
  for (const auto& [version, hex] : retries) {
    const Bytes retry = Hex(hex);
    const ByteView body = ByteView(retry).first(retry.size() - 16);
    const auto tag = RetryIntegrityTag(version, kClientDcid, body);
    EXPECT_EQ(ToBytes(tag), ToBytes(ByteView(retry).last(16))) << version;
    const PacketHeader header = *ParseHeader(retry, 0);
    EXPECT_EQ(header.type, PacketType::kRetry) << version;
    EXPECT_EQ(AsText(header.token), "token");
  }
}

TEST(PacketNumbers, DecodeAndSizeAsTheExamples) {
  // 0xa82f30eb is expected and the candidate 0xa82f9b32 is within half a window, 0x8000, so it
  // stands unadjusted.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  // The distance is 29519, and its double, 59038, fits in two bytes. In the next case it is 65611,
  // whose double, 131222, needs three.
  EXPECT_EQ(PacketNumberSize(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberSize(0xace8fe, 0xabe8b3), 3u);
  // With nothing acknowledged the distance is number + 1, here 6.
  EXPECT_EQ(PacketNumberSize(5, -1), 1u);
}

}  // namespace
}  // namespace kestrune::quic
