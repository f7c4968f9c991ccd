/*
 * Plays the two ends of a data channel against each other. Pair builds a client and a server from
 * one fixed key pattern, the server with the directions swapped, so what one seals the other can
 * open. The tests check sizes, leading bytes and error texts, and damage, repeat or reorder
 * packets on the way. As the keys are predictable, a test can also build a packet by hand with a
 * right HMAC.
 */
#include "core/Corvane/transport/openvpn/data_channel.h"

#include "core/Corvane/transport/openvpn/config.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::openvpn {

class DataChannelTestPeer {
 public:
  // The counter holds the last id used, so the next packet carries id + 1.
  static void SetSent(DataChannel& channel, uint32_t id) { channel.send_packet_id_ = id; }
};

namespace {

using test::ErrorText;
using test::Hex;
using test::Must;

KeyMaterial Material(size_t key_length) {
  const auto fill = [](size_t size, uint8_t seed) {
    crypto::Secret bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
  };
  return {.send_cipher_key = fill(key_length, 1),
          .send_hmac_key = fill(64, 2),
          .recv_cipher_key = fill(key_length, 3),
          .recv_hmac_key = fill(64, 4)};
}

// The server's side of the same keys.
KeyMaterial Mirror(const KeyMaterial& m) {
  return {.send_cipher_key = m.recv_cipher_key,
          .send_hmac_key = m.recv_hmac_key,
          .recv_cipher_key = m.send_cipher_key,
          .recv_hmac_key = m.send_hmac_key};
}

struct Pair {
  Pair(std::string_view cipher, std::string_view auth, uint32_t peer_id, uint8_t key_id = 0) {
    const KeyMaterial keys = Material(CipherKeyLength(cipher));
    client = Must(DataChannel::New(keys, cipher, auth, peer_id, key_id));
    server = Must(DataChannel::New(Mirror(keys), cipher, auth, peer_id, key_id));
  }
  std::unique_ptr<DataChannel> client;
  std::unique_ptr<DataChannel> server;
};

// Decrypt consumes its buffer and works in place, so a packet that is delivered more than once is
// copied for each delivery.
Buffer Copy(const Buffer& packet) { return Buffer::CopyOf(packet.view()); }

TEST(DataChannel, SealsEveryCipherBothWays) {
  const Bytes payload = test::Hex("4500 0014 0000 4000 4006 0000 0a080002 cb007158");
  for (const std::string_view cipher : kSupportedCiphers) {
    for (const uint32_t peer_id : {kNoPeerId, 7u}) {
      SCOPED_TRACE(cipher);
      Pair pair(cipher, "SHA256", peer_id, 2);
      const Buffer packet =
          Must(pair.client->Encrypt({ByteView(payload).first(3), ByteView(payload).subspan(3)}));
      EXPECT_EQ(packet.data()[0] & 7, 2) << "the key id";
      EXPECT_EQ(ToBytes(Must(pair.server->Decrypt(Copy(packet))).view()), payload);
      const Buffer back = Must(pair.server->Encrypt({payload}));
      EXPECT_EQ(ToBytes(Must(pair.client->Decrypt(Copy(back))).view()), payload);
      EXPECT_FALSE(pair.client->Decrypt(Copy(packet))) << "a direction opens only the other's";
      // At 0 the flip changes the opcode: 0x32 becomes 0x22 and 0x4a becomes 0x5a, both control
      // packets. Damage further in has to be caught by authentication.
      for (const size_t at : {size_t{0}, packet.size() / 2, packet.size() - 1}) {
        Buffer damaged = Copy(back);
        damaged.data()[at] ^= 0x10;
        EXPECT_FALSE(pair.client->Decrypt(std::move(damaged))) << at;
      }
    }
  }
}

TEST(DataChannel, LaysOutPackets) {
  Pair aead("AES-128-GCM", "SHA256", 7);
  const Buffer first = Must(aead.client->Encrypt({Bytes(100)}));
  // 4 bytes of header, 4 of packet id and a 16-byte tag come on top of the 100.
  EXPECT_EQ(first.size(), 124);
  // 0x48 is opcode 9 above a zero key id; then come peer id 7 in three bytes and the first packet
  // id, 1.
  EXPECT_EQ(ToBytes(first.view().first(8)), Hex("48000007 00000001"));
  Pair v1("AES-128-GCM", "SHA256", kNoPeerId);
  EXPECT_EQ(Must(v1.client->Encrypt({Bytes(100)})).data()[0], 0x30);

  Pair cbc("AES-256-CBC", "SHA1", kNoPeerId);
  // Opcode byte, SHA-1 HMAC and IV, then 4 + 100 bytes padded to 112. In the next check 4 + 12
  // fills a block exactly and padding adds a whole further one, hence 32.
  EXPECT_EQ(Must(cbc.client->Encrypt({Bytes(100)})).size(), 1 + 20 + 16 + 112);
  EXPECT_EQ(Must(cbc.client->Encrypt({Bytes(12)})).size(), 1 + 20 + 16 + 32);

  EXPECT_EQ(ErrorText(aead.server->Decrypt(Buffer::CopyOf(Bytes(24, 0x48)))),
            "openvpn data packet too short");
  EXPECT_EQ(ErrorText(aead.server->Decrypt(Buffer::CopyOf(Hex("480000")))),
            "openvpn P_DATA_V2 packet missing peer id");
  EXPECT_EQ(ErrorText(aead.server->Decrypt(Buffer::CopyOf(Hex("20 00")))),
            "not an openvpn data packet: P_CONTROL_V1");
  // 37 bytes go to opcode, HMAC and IV, which leaves 3, less than one block.
  EXPECT_EQ(ErrorText(cbc.server->Decrypt(Buffer::CopyOf(Bytes(40, 0x30)))),
            "openvpn CBC data packet too short");
}

TEST(DataChannel, RefusesReplays) {
  Pair pair("AES-256-GCM", "SHA256", 1);
  std::map<uint32_t, Buffer> sent;
  for (uint32_t id = 1; id <= 100; ++id) sent[id] = Must(pair.client->Encrypt({Bytes(1, 9)}));
  const std::pair<uint32_t, bool> arrivals[] = {
      {5, true}, {3, true}, {3, false}, {100, true}, {36, false}, {37, true}, {37, false},
  };
  // Once 100 has arrived, 36 is 64 behind and out of the window, while 37 is 63 behind and takes
  // its last place, once.
  for (const auto& [id, accepted] : arrivals) {
    const Result<Buffer> opened = pair.server->Decrypt(Copy(sent[id]));
    EXPECT_EQ(static_cast<bool>(opened), accepted) << id;
    if (!accepted) {
      EXPECT_EQ(ErrorText(opened), fmt::format("openvpn replayed data packet id {}", id));
    }
  }
}

// A packet id repeated under one key would repeat a nonce: the channel stops first, for good.
TEST(DataChannel, StopsBeforeThePacketIdWraps) {
  Pair pair("AES-256-GCM", "SHA256", 1);
  DataChannelTestPeer::SetSent(*pair.client, UINT32_MAX - 1);
  const Buffer last = Must(pair.client->Encrypt({Bytes(1)}));
  EXPECT_EQ(ToBytes(last.view().subspan(4, 4)), Hex("ffffffff"));
  EXPECT_TRUE(test::FailedWith(pair.client->Encrypt({Bytes(1)}), kErrPacketIdExhausted));
  EXPECT_TRUE(test::FailedWith(pair.client->Encrypt({Bytes(1)}), kErrPacketIdExhausted));
}

TEST(DataChannel, RefusesBadCbcPackets) {
  Pair pair("AES-128-CBC", "SHA256", kNoPeerId);
  const KeyMaterial keys = Material(16);
  // A packet whose HMAC is right but whose ciphertext is no whole number of blocks.
  Bytes packet = Hex("30");
  packet.resize(1 + 32);
  Append(packet, Bytes(16 + 20, 1));
  // The MAC covers the 16-byte IV and the 20 bytes of ciphertext, and is keyed with the first 32
  // of the 64 key bytes, the digest size of SHA-256.
  const Bytes mac = crypto::Hmac(crypto::Hash::kSha256, ByteView(keys.send_hmac_key).first(32),
                                 {ByteView(packet).subspan(33)});
  std::copy(mac.begin(), mac.end(), packet.begin() + 1);
  EXPECT_EQ(ErrorText(pair.server->Decrypt(Buffer::CopyOf(packet))),
            "invalid openvpn CBC ciphertext length");
  // Byte 40 is in the IV. The ciphertext is still 20 long, yet the HMAC error comes back, so the
  // HMAC is checked before the length.
  packet[40] ^= 1;
  EXPECT_EQ(ErrorText(pair.server->Decrypt(Buffer::CopyOf(packet))),
            "openvpn CBC data packet HMAC authentication failed");
}

}  // namespace
}  // namespace kestrune::openvpn
