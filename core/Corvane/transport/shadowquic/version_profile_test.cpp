#include "core/Corvane/transport/shadowquic/version_profile.h"

#include <gtest/gtest.h>

#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/config.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::shadowquic {
namespace {

using test::Hex;
using test::Must;

// Answers each probe with `reply`, or keeps silent without one.
class Upstream {
 public:
  explicit Upstream(std::optional<Bytes> reply) : socket_(Must(ListenUdp(test::Loopback()))) {
    tasks_.Spawn([this, reply] {
      while (const Result<Packet> probe = socket_->ReadPacket()) {
        ++probes;
        EXPECT_EQ(probe->data.size(), 1200u);
        EXPECT_EQ(ToBytes(probe->data.view().first(6)), Hex("c3 0a0a0a0a 08"));
        if (reply) (void)socket_->WriteTo(*reply, probe->addr);
      }
    });
  }
  ~Upstream() {
    socket_->Close();
    tasks_.Close();
  }

  std::string address() const { return socket_->LocalAddr().ToString(); }
  static Result<std::pair<PacketStreamPtr, NetAddr>> Dial(const Context&,
                                                          std::string_view address) {
    return std::pair(TRY(ListenUdp(test::Loopback(0))), TRY(NetAddr::Parse(address)));
  }

  std::atomic<int> probes = 0;

 private:
  const PacketStreamPtr socket_;
  TaskGroup tasks_;
};

TEST(ShadowQuicVersions, ComeFromTheConfigurationOrTheDefaults) {
  const VersionProfile plain = Must(ResolveQUICVersionProfile({}, "", true, nullptr, nullptr));
  EXPECT_EQ(plain.lists.versions, std::vector<uint32_t>{quic::kVersion1});
  EXPECT_EQ(plain.lists.negotiation.size(), 8u);
  EXPECT_FALSE(plain.lazy);
  const VersionProfile named =
      Must(ResolveQUICVersionProfile({"v2", "v1"}, "upstream:443", false, nullptr, nullptr));
  EXPECT_EQ(named.lists.negotiation, (std::vector<uint32_t>{quic::kVersion2, quic::kVersion1}));
  EXPECT_EQ(test::ErrorText(ResolveQUICVersionProfile({}, "upstream:443", true, nullptr, nullptr)),
            "shadowquic: QUIC version probe dialer is nil");
}

TEST(ShadowQuicVersions, AreLearntFromTheUpstreamOnce) {
  const Upstream upstream(
      Hex("80 00000000 08 0102030405060708 08 0102030405060708"
          "0a1a2a3a 00000001 ff00001d"));
  const VersionProfile profile =
      Must(ResolveQUICVersionProfile({}, upstream.address(), true, Upstream::Dial, nullptr));
  ASSERT_TRUE(profile.lazy);
  for (int i = 0; i < 2; ++i) {
    const VersionLists learnt = (*profile.lazy)();
    EXPECT_EQ(learnt.versions, std::vector<uint32_t>{quic::kVersion1});
    EXPECT_EQ(learnt.negotiation, (std::vector<uint32_t>{0x0a1a2a3a, quic::kVersion1, 0xff00001d}));
  }
  EXPECT_EQ(upstream.probes, 1);
}

TEST(ShadowQuicVersions, KeepTheConfiguredListsWhenTheUpstreamIsSilent) {
  const Upstream upstream(std::nullopt);
  std::vector<std::string> warnings;
  const VersionProfile profile = Must(
      ResolveQUICVersionProfile({"v2"}, upstream.address(), true, Upstream::Dial,
                                [&](const std::string& warning) { warnings.push_back(warning); }));
  EXPECT_EQ((*profile.lazy)().versions, std::vector<uint32_t>{quic::kVersion2});
  EXPECT_EQ((*profile.lazy)().negotiation, std::vector<uint32_t>{quic::kVersion2});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("ShadowQuic JLS upstream QUIC version probe failed: ", 0), 0u);
}

TEST(ShadowQuicVersions, RefuseWhatIsNoVersionNegotiation) {
  EXPECT_EQ(test::ErrorText(ParseQUICVersionNegotiation(Hex("80 00000000 00"))),
            "not a QUIC Version Negotiation packet");
  EXPECT_EQ(test::ErrorText(ParseQUICVersionNegotiation(Hex("c0 00000001 00 00 00000001"))),
            "not a QUIC Version Negotiation packet");
  EXPECT_FALSE(ParseQUICVersionNegotiation(Hex("80 00000000 09 0102")));
  EXPECT_EQ(test::ErrorText(ParseQUICVersionNegotiation(Hex("80 00000000 01 aa 01 bb 0000"))),
            "QUIC Version Negotiation packet has no versions");
}

}  // namespace
}  // namespace kestrune::shadowquic
