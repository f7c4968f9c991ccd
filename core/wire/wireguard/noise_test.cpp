#include "core/wire/wireguard/noise.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::wireguard {
namespace {

using test::Hex;
using test::Must;

TEST(Noise, PrimitivesMatchPublishedVectors) {
  EXPECT_EQ(HexEncode(Hash({AsBytes("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  const Key chaining = Hash({AsBytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(HexEncode(chaining),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(HexEncode(Hash({chaining, AsBytes("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  struct Vector {
    std::string_view key, input, t1, t2, t3;
  };
  for (const Vector& v : {
           Vector{"test-key", "test-input",
                  "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633",
                  "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a",
                  "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24"},
           Vector{"wireguard", "wireguard",
                  "491d43bbfdaa8750aaf535e334ecbfe5129967cd64635101c566d4caefda96e8",
                  "1e71a379baefd8a79aa4662212fcafe19a23e2b609a3db7d6bcba8f560e3d25f",
                  "31e1ae48bddfbe5de38f295e5452b1909a1b4e38e183926af3780b0c1e1f0160"},
           Vector{"", "", "8387b46bf43eccfcf349552a095d8315c4055beb90208fb1be23b894bc2ed5d0",
                  "58a0e5f6faefccf4807bff1f05fa8a9217945762040bcec2f4b4a62bdfe0e86e",
                  "0ce6ea98ec548f8e281e93e32db65621c45eb18dc6f0a7ad94178610a2f7338e"},
       }) {
    const std::array<Key, 3> out = Kdf(AsBytes(v.key), AsBytes(v.input), 3);
    EXPECT_EQ(HexEncode(out[0]), v.t1) << v.key;
    EXPECT_EQ(HexEncode(out[1]), v.t2) << v.key;
    EXPECT_EQ(HexEncode(out[2]), v.t3) << v.key;
  }
  // The keyed mode with 16 bytes out, as RFC 7693's appendix would have it for BLAKE2s-128.
  EXPECT_EQ(Mac(Hex("00"), {AsBytes("x")}).size(), 16u);
  EXPECT_NE(Mac(Hex("00"), {AsBytes("x")}), Mac(Hex("01"), {AsBytes("x")}));
}

struct Ends {
  Identity initiator = MakeIdentity(GeneratePrivateKey());
  Identity responder = MakeIdentity(GeneratePrivateKey());
};

TEST(Noise, BothEndsAgreeOnTheSessionAndAWrongKeyFailsIt) {
  for (const bool same_psk : {true, false}) {
    const Ends ends;
    const Key psk = Hash({AsBytes("psk")});
    const RemoteKeys to_responder = MakeRemoteKeys(ends.initiator, ends.responder.public_key, psk);
    const RemoteKeys to_initiator = MakeRemoteKeys(ends.responder, ends.initiator.public_key,
                                                   same_psk ? psk : Hash({AsBytes("other")}));

    HandshakeState ours;
    auto initiation =
        Must(CreateInitiation(ends.initiator, to_responder, kInitiation, 7, Now64N(), ours));
    const MacBytes mac1 = WriteMacs(initiation, to_responder.mac1_key, std::nullopt);
    EXPECT_TRUE(CheckMac1(initiation, ends.responder.mac1_key));
    EXPECT_FALSE(CheckMac1(initiation, ends.initiator.mac1_key));
    EXPECT_EQ(Bytes(initiation.begin() + 132, initiation.end()), Bytes(16, 0));

    SeenInitiation seen = Must(ConsumeInitiation(initiation, ends.responder));
    EXPECT_EQ(seen.state.remote_static, ends.initiator.public_key);
    EXPECT_EQ(seen.state.remote_index, 7u);
    SessionKeys theirs;
    auto response = Must(CreateResponse(to_initiator, kResponse, 9, seen.state, theirs));
    WriteMacs(response, to_initiator.mac1_key, mac1);
    EXPECT_TRUE(CheckMac1(response, ends.initiator.mac1_key));
    EXPECT_EQ(ReceiverIndex(kResponse, response), 7u);

    const Result<SessionKeys> keys = ConsumeResponse(response, ends.initiator, to_responder, ours);
    if (!same_psk) {
      EXPECT_FALSE(keys);
      continue;
    }
    ASSERT_OK(keys);
    EXPECT_EQ(keys->send, theirs.receive);
    EXPECT_EQ(keys->receive, theirs.send);
    EXPECT_NE(keys->send, keys->receive);
    EXPECT_EQ(ours.remote_index, 9u);
  }
}

TEST(Noise, TamperedOrShortMessagesAreRefused) {
  const Ends ends;
  const RemoteKeys to_responder = MakeRemoteKeys(ends.initiator, ends.responder.public_key, {});
  HandshakeState state;
  auto initiation =
      Must(CreateInitiation(ends.initiator, to_responder, kInitiation, 1, Now64N(), state));
  for (const size_t at : {size_t(8), size_t(50), size_t(100)}) {
    auto tampered = initiation;
    tampered[at] ^= 1;
    EXPECT_FALSE(ConsumeInitiation(tampered, ends.responder)) << at;
  }
  EXPECT_FALSE(ConsumeInitiation(ByteView(initiation).first(147), ends.responder));
  EXPECT_FALSE(
      ConsumeResponse(ByteView(initiation).first(92), ends.initiator, to_responder, state));
  // A stranger's key opens nothing.
  EXPECT_FALSE(ConsumeInitiation(initiation, MakeIdentity(GeneratePrivateKey())));
}

template <typename T>
void ExpectGone(const std::optional<T>& dropped, std::initializer_list<Key> secrets) {
  const ByteView storage(reinterpret_cast<const uint8_t*>(&dropped), sizeof(dropped));
  for (const Key& secret : secrets) {
    EXPECT_TRUE(std::search(storage.begin(), storage.end(), secret.begin(), secret.end()) ==
                storage.end())
        << "a secret is still there";
  }
}

// The device keeps the handshake under way in place, and resets it when it completes, times out
// or is given up; a peer's keys go with the peer, when it is removed or the device closes.
TEST(Noise, AHandshakeOrAPeerThatIsDroppedLeavesNoSecretBehind) {
  const Ends ends;
  std::optional<RemoteKeys> to_responder =
      MakeRemoteKeys(ends.initiator, ends.responder.public_key, GeneratePrivateKey());
  std::optional<HandshakeState> pending(std::in_place);
  (void)Must(CreateInitiation(ends.initiator, *to_responder, kInitiation, 1, Now64N(), *pending));
  const Key ephemeral = pending->ephemeral_private;
  const Key chaining = pending->chaining;
  pending.reset();
  ExpectGone(pending, {ephemeral, chaining});

  const Key preshared = to_responder->preshared;
  const Key static_static = to_responder->static_static.value();
  to_responder.reset();
  ExpectGone(to_responder, {preshared, static_static});
}

TEST(Noise, TimestampsGrowAndHideTheFineClock) {
  const Timestamp first = Now64N();
  EXPECT_EQ(LoadBigEndian<uint32_t>(ByteView(first).subspan(8)) & 0xFFFFFF, 0u);
  EXPECT_EQ(first[0], 0x40);
}

}  // namespace
}  // namespace kestrune::wireguard
