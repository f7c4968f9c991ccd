#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"

#include <gtest/gtest.h>

#include "core/wire/crypto/digest.h"
#include "tests/support/hex.h"

namespace kestrune::hysteria {
namespace {

using test::Hex;

Bytes Apply(const Obfuscator& obfs, ByteView in, bool forward) {
  Bytes out(in.size() + obfs.Overhead());
  out.resize(forward ? obfs.Obfuscate(in, out) : obfs.Deobfuscate(in, out));
  return out;
}

// The 40 bytes 0x40, 0x41, ... that the vectors carry.
Bytes CountingBytes() {
  Bytes bytes;
  for (int i = 0x40; i < 0x68; ++i) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}

TEST(Salamander, MatchesTheWorkedExample) {
  const SalamanderObfuscator obfs(ToBytes("example-psk"));
  const Bytes payload = CountingBytes();
  const Bytes wire =
      Hex("0001020304050607"
          "ed8f189b369b9c74a0da008f8ef22f6327b48a11700abe09bb2ccd6b912f8005"
          "cdaf38bb16bbbc54");
  EXPECT_EQ(Apply(obfs, wire, false), payload);
}

// Computed apart from this code with the published rule: the pad is SHA-256 of the key and then the
// salt, and payload byte i takes pad byte i mod 32. The payload is longer than one pad.
TEST(XPlus, MatchesAVectorComputedFromTheRuleAndSaltsItsOwnPadsSo) {
  const XPlusObfuscator obfs(ToBytes("example-key"));
  const Bytes payload = CountingBytes();
  const Bytes wire =
      Hex("000102030405060708090a0b0c0d0e0f"
          "9f6903e868903ddd70beb0d55b0edeb443e496ebf60d13cdefa462dc072c3149"
          "bf4923c848b01dfd");
  EXPECT_EQ(Apply(obfs, wire, false), payload);

  // Zeros come out as the pad itself, which must be the hash of the key and the salt sent.
  const Bytes sent = Apply(obfs, Bytes(40, 0), true);
  ASSERT_EQ(sent.size(), 56u);
  Bytes keyed = ToBytes("example-key");
  keyed.insert(keyed.end(), sent.begin(), sent.begin() + 16);
  const auto pad = crypto::Sha256(keyed);
  EXPECT_EQ(Bytes(sent.begin() + 16, sent.begin() + 48), Bytes(pad.begin(), pad.end()));
  EXPECT_EQ(Bytes(sent.begin() + 48, sent.end()), Bytes(pad.begin(), pad.begin() + 8));
}

TEST(SaltedXor, RoundTripsWithFreshSaltsAndRefusesWhatHasNoPayload) {
  const XPlusObfuscator xplus(ToBytes("key"));
  const SalamanderObfuscator salamander(ToBytes("key!"));
  for (const Obfuscator* obfs : std::initializer_list<const Obfuscator*>{&xplus, &salamander}) {
    const Bytes payload = ToBytes("a QUIC packet");
    const Bytes first = Apply(*obfs, payload, true);
    const Bytes second = Apply(*obfs, payload, true);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), payload.size() + obfs->Overhead());
    EXPECT_EQ(Apply(*obfs, first, false), payload);
    EXPECT_EQ(Apply(*obfs, second, false), payload);
    EXPECT_TRUE(Apply(*obfs, Bytes(obfs->Overhead(), 0), false).empty());
    EXPECT_EQ(Apply(*obfs, Bytes(obfs->Overhead() + 1, 0), false).size(), 1u);
  }
  const XPlusObfuscator other(ToBytes("other"));
  EXPECT_NE(Apply(other, Apply(xplus, ToBytes("payload"), true), false), ToBytes("payload"));
}

}  // namespace
}  // namespace kestrune::hysteria
