#include "core/Corvane/constant/metadata.h"

#include "base/value.h"
#include "core/Corvane/constant/conn.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::ErrorText;
using test::Must;

TEST(Metadata, ADestinationIsANameOrAnAddress) {
  Metadata metadata;
  EXPECT_EQ(metadata.RemoteAddress(), "<nil>:0");
  const std::pair<const char*, const char*> cases[] = {
      {"example.com:443", "example.com:443"},
      {"[::1]:53", "[::1]:53"},
      {"example.com:99999", "example.com:0"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_OK(metadata.SetRemoteAddress(text));
    EXPECT_EQ(metadata.RemoteAddress(), expected);
    EXPECT_NE(metadata.Resolved(), !metadata.host.empty());
  }
  EXPECT_FALSE(metadata.SetRemoteAddress("no-port"));
  EXPECT_EQ(metadata.RemoteAddress(), "10.0.0.1:80");
}

TEST(Metadata, OnlyTheEnginesOwnRealAnswersAreDialledByAddress) {
  const auto record = Clone({.dst_ip = IpAddr::V4(192, 0, 2, 1), .host = "example.com"});
  record->dns_mode = DNSMode::kFakeIP;
  EXPECT_EQ(Pure(record), record);
  record->dns_mode = DNSMode::kHosts;
  EXPECT_EQ(Pure(record)->ToString(), "192.0.2.1");
  EXPECT_EQ(record->host, "example.com");
}

TEST(Metadata, JsonHasTheShapesThatTheAppReads) {
  const Metadata metadata{.type = InboundType::kShadowSocks,
                          .dst_ip = IpAddr::LoopbackV4(),
                          .dst_geo_ip = std::vector<std::string>(),
                          .dst_port = 443};
  EXPECT_EQ(metadata.MarshalJSON().ToString(),
            R"({"network":"tcp","type":"ShadowSocks","sourceIP":"","destinationIP":"127.0.0.1",)"
            R"("sourceGeoIP":null,"destinationGeoIP":[],"sourceIPASN":"","destinationIPASN":"",)"
            R"("sourcePort":"0","destinationPort":"443","inboundIP":"","inboundPort":"0",)"
            R"("inboundName":"","inboundUser":"","rematchName":"","host":"","dnsMode":"normal",)"
            R"("uid":0,"process":"","processPath":"","specialProxy":"","specialRules":"",)"
            R"("remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(Enumerations, AreReadFromTheirTexts) {
  DNSMode mode{};
  EXPECT_OK(UnmarshalText("Fake-IP", mode));
  EXPECT_EQ(ErrorText(UnmarshalText("hosts", mode)), "invalid mode");
  EXPECT_EQ(mode, DNSMode::kFakeIP);
  DNSPrefer prefer = DNSPrefer::kIPv6Only;
  EXPECT_OK(UnmarshalText("auto", prefer));
  EXPECT_EQ(prefer, DNSPrefer::kDualStack);
  EXPECT_EQ(Must(ParseType("INNER")), InboundType::kInner);
  EXPECT_EQ(ErrorText(ParseType("Socks5")), "unknown type: Socks5");
}

TEST(Chain, ShowsTheOutermostGroupAndTheAdapter) {
  EXPECT_EQ(Chain().ToString(), "");
  EXPECT_EQ(Chain({"server"}).ToString(), "server");
  EXPECT_EQ(Chain({"server", "inner", "outer"}).ToString(), "outer[server]");
}

}  // namespace
}  // namespace kestrune
