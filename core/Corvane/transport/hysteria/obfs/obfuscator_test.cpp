#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace kestrune::hysteria {
namespace {

using test::Hex;

Bytes Apply(const Obfuscator& obfs, ByteView in, bool forward) {
  Bytes out(in.size() + obfs.Overhead());
  out.resize(forward ? obfs.Obfuscate(in, out) : obfs.Deobfuscate(in, out));
  return out;
}

TEST(Salamander, MatchesTheWorkedExample) {
  const SalamanderObfuscator obfs(ToBytes("example-psk"));
  Bytes payload;
  for (int i = 0x40; i < 0x68; ++i) payload.push_back(static_cast<uint8_t>(i));
  const Bytes wire =
      Hex("0001020304050607"
          "ed8f189b369b9c74a0da008f8ef22f6327b48a11700abe09bb2ccd6b912f8005"
          "cdaf38bb16bbbc54");
  EXPECT_EQ(Apply(obfs, wire, false), payload);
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
