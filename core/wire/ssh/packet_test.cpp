#include "core/wire/ssh/packet.h"

#include "base/encoding.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::ssh {
namespace {

using test::Hex;
using test::Must;

Bytes Sequence(uint8_t first, size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(first + i);
  return bytes;
}

// Channel data of "hello", sealed by an independent implementation of each cipher with zeros for
// padding: the sealed length, the padding's length and the payload must match it, and its tag must
// open.
struct Vector {
  std::string_view cipher;
  Bytes key;
  Bytes iv;
  uint32_t sequence;
  std::vector<std::string_view> packets;  // in a row
  std::string_view mac = {};
};

TEST(PacketCipher, SealsAndOpensAsTheCiphersDefine) {
  const Bytes payload = Hex("5e 00000001 00000005 68656c6c6f");
  const Vector vectors[] = {
      {"none", {}, {}, 3, {"00000014055e000000010000000568656c6c6f0000000000"}},
      {"chacha20-poly1305@openssh.com",
       Sequence(0, 64),
       {},
       7,
       {"a39afcb2211815434e822a5e6c68d395bbe3bc2c34b230367ee33d838d4829b9cf95d349dbb0422c5c3073b"
        "c"}},
      // The second packet shows the IV's counter moving on.
      {"aes128-gcm@openssh.com",
       Sequence(0, 16),
       Sequence(100, 12),
       0,
       {"000000200b3c4ea5db03b8fa9b3b3f75eaa644ec308878ff92a9dd5af46fb197bcf2f7f35a8cc8db023edf583d"
        "4ffcc09fef8b5c",
        "000000207f26731bb64019f57df7d53b5497e2b735e70a8846631b230a8d0be4b578b3e6663509cf0638d81c0d"
        "116eb40bf67749"}},
      // The counter runs on from one packet to the next.
      {"aes128-ctr",
       Sequence(0, 16),
       Sequence(100, 16),
       5,
       {"9ebf6e80b042ee780d06158891e0ecfe00e30fc75e20e0d92bb1340860f9bf5a0b477c96f49627a81e7b7ec770"
        "da"
        "ea6051748064aa49705cbf80d1176bffd589",
        "035a6fcddda86b654bd727675cf80d2b3aa0d2c98c493cc0c347c0e3b702c7807361c873ddd3773eec81a8a96b"
        "7e"
        "6c8951c8958bdf822d4b9b912a9d3d23668a"},
       "hmac-sha2-256"},
      {"aes128-ctr",
       Sequence(0, 16),
       Sequence(100, 16),
       5,
       {"000000208fe16e9cbd1dee780d027dedfd89eb9b6c8f60c75e20e0d92bb1340860f9bf5a64be36cd278299d7dc"
        "3a"
        "248bf50527ec3f5d8c6a1afa36771d43f2fde5029083",
        "0000002012046fd1d0f76b654bd34f0230910a4e56ccbdc98c493cc0c347c0e3b702c7801f717da2cb4e919628"
        "8bbbf1699c84b4dbb96ec576d17ecf53c71a5da3c4f5cf"},
       "hmac-sha2-256-etm@openssh.com"},
  };
  for (const Vector& vector : vectors) {
    SCOPED_TRACE(fmt::format("{} {}", vector.cipher, vector.mac));
    const auto make = [&] {
      return vector.cipher == "none" ? PacketCipher()
                                     : Must(PacketCipher::New(vector.cipher, vector.key, vector.iv,
                                                              vector.mac, Sequence(200, 32)));
    };
    PacketCipher sealer = make();
    PacketCipher opener = make();
    uint32_t sequence = vector.sequence;
    for (const std::string_view packet : vector.packets) {
      Bytes expected = Hex(packet);
      Buffer sealed;
      sealer.Seal(sealed, {ByteView(payload).first(3), ByteView(payload).subspan(3)}, sequence);
      ASSERT_EQ(sealed.size(), expected.size());
      EXPECT_EQ(sealed.size(), sealer.SealedSize(payload.size()));
      // Up to the padding, which is random here and zeros there.
      const size_t before_padding = 5 + payload.size();
      EXPECT_EQ(HexEncode(sealed.view().first(before_padding)),
                HexEncode(ByteView(expected).first(before_padding)));

      EXPECT_EQ(Must(opener.Size(expected, sequence)), expected.size());
      EXPECT_EQ(HexEncode(Must(opener.Open(expected, sequence))), HexEncode(payload));
      ++sequence;
    }
  }
}

TEST(PacketCipher, RefusesAlteredAndMalformedPackets) {
  const std::pair<std::string_view, std::string_view> ciphers[] = {
      {"chacha20-poly1305@openssh.com", ""}, {"aes256-gcm@openssh.com", ""},
      {"aes256-ctr", "hmac-sha2-256"},       {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"aes128-ctr", "hmac-sha2-512"},       {"aes128-ctr", "hmac-sha1-etm@openssh.com"},
  };
  for (const auto& [name, mac] : ciphers) {
    SCOPED_TRACE(fmt::format("{} {}", name, mac));
    const auto make = [&] {
      return Must(PacketCipher::New(name, Sequence(1, 64), Sequence(2, 16), mac, Sequence(3, 64)));
    };
    PacketCipher sealer = make();
    Buffer sealed;
    sealer.Seal(sealed, {Bytes(1000, 0x5e)}, 9);
    for (const size_t flipped : {size_t(5), size_t(600), sealed.size() - 1}) {
      PacketCipher opener = make();
      Bytes altered = ToBytes(sealed.view());
      altered[flipped] ^= 0x10;
      EXPECT_EQ(Must(opener.Size(altered, 9)), altered.size());
      EXPECT_TRUE(test::FailedWith(opener.Open(altered, 9), kErrBadPacket)) << flipped;
    }
    if (name.starts_with("chacha")) {
      // Under another sequence number the same bytes do not open.
      PacketCipher opener = make();
      Bytes replayed = ToBytes(sealed.view());
      EXPECT_TRUE(test::FailedWith(opener.Open(replayed, 10), kErrBadPacket));
    }
  }
  // Lengths that no packet has: too short, too long, off the block size.
  for (const std::string_view length : {"00000004", "00100000", "00000015"}) {
    EXPECT_FALSE(PacketCipher().Size(Hex(length), 0)) << length;
  }
  EXPECT_FALSE(PacketCipher::New("aes128-cbc", Bytes(16), Bytes(16)));
  EXPECT_FALSE(PacketCipher::New("aes128-ctr", Bytes(16), Bytes(16), "hmac-md5", Bytes(32)));
}

}  // namespace
}  // namespace kestrune::ssh
