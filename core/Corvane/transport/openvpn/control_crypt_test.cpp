/*
 * Checks that the two ends of tls-auth and tls-crypt open each other's packets, that damaged,
 * short or misdirected ones fail with the expected error, and that the tls-crypt-v2 key file is
 * split at the right byte.
 */
#include "core/Corvane/transport/openvpn/control_crypt.h"

#include "core/wire/tls/pem.h"
#include "tests/support/result_matchers.h"

namespace kestrune::openvpn {
namespace {

using test::ErrorText;
using test::Must;

// As 7 is odd, the 256 bytes are all different, so keys cut at different offsets differ too: byte
// 64 is 193 and byte 192 is 65. A mixed-up offset therefore shows as a failed HMAC.
Bytes StaticKey() {
  Bytes key(kStaticKeySize);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

const Bytes kHeader = {0x38, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kPlain = {0, 0, 0, 0, 9};

TEST(TLSAuth, OppositeDirectionsOpenEachOther) {
  for (const crypto::Hash hash : {crypto::Hash::kSha1, crypto::Hash::kSha512}) {
    const auto client = Must(TLSAuth::New(StaticKey(), "1", hash));
    const auto server = Must(TLSAuth::New(StaticKey(), "0", hash));
    const Bytes packet = Must(client->Wrap(kHeader, 7, 1000, kPlain));
    EXPECT_EQ(packet.size(), 9 + crypto::DigestSize(hash) + 8 + kPlain.size());
    const Unwrapped opened = Must(server->Unwrap(packet));
    EXPECT_EQ(opened.header, kHeader);
    EXPECT_EQ(opened.plain, kPlain);
    EXPECT_EQ(opened.packet_id, 7);
    EXPECT_EQ(opened.net_time, 1000);
    // The client signed with the key at 192 but verifies with the one at 64.
    EXPECT_FALSE(client->Unwrap(packet)) << "a direction opens only the other's";
    // One flipped bit in any byte, be it header, MAC, id, time or payload, must break the HMAC.
    // The length stays the same, so the size check cannot be what fails.
    for (size_t i = 0; i < packet.size(); ++i) {
      Bytes damaged = packet;
      damaged[i] ^= 1;
      EXPECT_EQ(ErrorText(server->Unwrap(damaged)), "tls-auth authentication failed") << i;
    }
  }
  // Without a direction both ways share one key, so an object can open its own packet.
  const auto both = Must(TLSAuth::New(StaticKey(), ""));
  EXPECT_OK(both->Unwrap(Must(both->Wrap(kHeader, 1, 1, kPlain))));
}

TEST(TLSAuth, RefusesBadInput) {
  // Key and direction are both bad here; the error shows that the length is checked first.
  EXPECT_EQ(ErrorText(TLSAuth::New(Bytes(255), "2")),
            "invalid tls-auth static key length 255, expected 256");
  EXPECT_EQ(ErrorText(TLSAuth::New(StaticKey(), "2")),
            "invalid tls-auth key-direction \"2\", expected '0', '1', or ''");
  const auto auth = Must(TLSAuth::New(StaticKey(), ""));
  EXPECT_EQ(ErrorText(auth->Wrap(Bytes(8), 1, 1, kPlain)),
            "invalid tls-auth header length 8, expected 9");
  // With SHA-1 the fixed parts take 37 bytes, so 38 is the first size to reach the HMAC.
  EXPECT_EQ(ErrorText(auth->Unwrap(Bytes(37))), "tls-auth packet too short");
  EXPECT_EQ(ErrorText(auth->Unwrap(Bytes(38))), "tls-auth authentication failed");
}

TEST(TLSCrypt, RolesOpenEachOtherAndNotThemselves) {
  const auto client = Must(TLSCrypt::New(StaticKey(), true));
  const auto server = Must(TLSCrypt::New(StaticKey(), false));
  const Bytes packet = Must(client->Wrap(kHeader, 3, 99, kPlain));
  EXPECT_EQ(packet.size(), 17 + 32 + kPlain.size());
  // The first plain byte is 0, so the sealed byte is the key stream byte itself; with fixed inputs
  // the result is the same in each run.
  EXPECT_NE(ByteView(packet).subspan(49).front(), kPlain.front()) << "the plain part is hidden";
  EXPECT_EQ(Must(server->Unwrap(packet)).plain, kPlain);
  EXPECT_EQ(ErrorText(client->Unwrap(packet)), "tls-crypt authentication failed");
  EXPECT_EQ(Must(client->Unwrap(Must(server->Wrap(kHeader, 4, 99, kPlain)))).packet_id, 4);
  // Header, packet id, time and tag take 49 bytes; the plain part has at least one.
  EXPECT_EQ(ErrorText(server->Unwrap(Bytes(49))), "tls-crypt packet too short");
  EXPECT_EQ(ErrorText(server->Unwrap(Bytes(50))), "tls-crypt authentication failed");
  EXPECT_EQ(ErrorText(client->Wrap(Bytes(8), 1, 1, kPlain)),
            "invalid tls-crypt header length 8, expected 9");
}

TEST(TLSCryptV2, ReadsTheClientKeyFile) {
  const auto file = [](size_t size) {
    return tls::EncodePem(kTLSCryptV2ClientLabel, Bytes(size, 5));
  };
  EXPECT_EQ(ErrorText(DecodeTLSCryptV2ClientKey(file(256))),
            "tls-crypt-v2 client PEM missing wrapped key");
  EXPECT_EQ(Must(DecodeTLSCryptV2ClientKey(file(257))).wrapped, Bytes(1, 5));
  // The 300 bytes would be long enough, so the label alone causes the refusal.
  EXPECT_EQ(ErrorText(DecodeTLSCryptV2ClientKey(tls::EncodePem("OpenVPN Static key", Bytes(300)))),
            "invalid tls-crypt-v2 client PEM");
  EXPECT_EQ(ErrorText(TLSCryptV2::New(StaticKey(), {})), "missing wrapped tls-crypt-v2 client key");
  const auto v2 = Must(TLSCryptV2::New(StaticKey(), Bytes{1, 2}));
  EXPECT_EQ(ToBytes(v2->WrappedClientKey()), (Bytes{1, 2}));
  // An ordinary tls-crypt server with the same key opens the packet, as Wrap does not append the
  // wrapped key itself.
  const auto server = Must(TLSCrypt::New(StaticKey(), false));
  EXPECT_OK(server->Unwrap(Must(v2->Wrap(kHeader, 1, 1, kPlain))));
}

}  // namespace
}  // namespace kestrune::openvpn
