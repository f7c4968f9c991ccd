#include "core/Corvane/adapter/outbound/wireguard.h"

#include "base/encoding.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/runtime/task.h"
#include "core/wire/wireguard/noise.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::outbound {
namespace {

using test::ErrorText;
using test::Must;

const wireguard::Key kPrivate = wireguard::GeneratePrivateKey();
const wireguard::Key kPublic = wireguard::PublicKeyOf(wireguard::GeneratePrivateKey());
const std::string kPrivateHex = HexEncode(kPrivate);
const std::string kPublicHex = HexEncode(kPublic);

Result<BasePtr> Make(std::string_view keys) {
  WireGuardOption option;
  TRY(Decode(Must(ParseYaml(fmt::format("{{name: wg, private-key: '{}', public-key: '{}', {}}}",
                                        Base64Encode(kPrivate), Base64Encode(kPublic), keys))),
             option, kProxyDecoder));
  return NewWireGuard(option);
}

std::string Text(std::string_view keys, bool update_only = false) {
  const BasePtr adapter = Must(Make(keys));
  return Must(WireGuardConfigText(*adapter, {}, update_only));
}

TEST(WireGuardOptions, RefusesWhatTheDeviceCouldNotTake) {
  struct Case {
    std::string keys, error;
  };
  const std::string peer =
      "public-key: '" + Base64Encode(kPublic) + "', server: 192.0.2.1, port: 1";
  for (const Case& c : std::vector<Case>{
           {"server: 192.0.2.1, port: 1", "missing local address"},
           {"ip: 10.0.0.300, server: 192.0.2.1, port: 1", "ip address parse error"},
           {"ip: 10.0.0.2, ipv6: 'fd00::1/129'", "ipv6 address parse error"},
           {"ip: 10.0.0.2, reserved: [1, 2]", "invalid reserved value, required 3 bytes, got 2"},
           {"ip: 10.0.0.2, peers: [{" + peer + "}]", "missing allowed_ips for peer 0"},
           {"ip: 10.0.0.2, peers: [{" + peer + ", allowed-ips: ['0.0.0.0/0'], reserved: [1, 2]}]",
            "invalid reserved value for peer 0, required 3 bytes, got 2"},
           {"ip: 10.0.0.2, peers: [{" + peer + ", allowed-ips: [\"0.0.0.0/0\\npublic_key=00\"]}]",
            "invalid allowed_ips for peer 0"},
           {"ip: 10.0.0.2, peers: [{" + peer + "}, {public-key: '%%', allowed-ips: ['::/0']}]",
            "missing allowed_ips for peer 0"},
           {"ip: 10.0.0.2, peers: [{public-key: '%%', allowed-ips: ['::/0']}]",
            "decode public key for peer 0"},
       }) {
    EXPECT_THAT(ErrorText(Make(c.keys)), testing::StartsWith(c.error)) << c.keys;
  }
  WireGuardOption option;
  option.name = "wg";
  option.ip = "10.0.0.2";
  option.private_key = "not base64!";
  EXPECT_THAT(ErrorText(NewWireGuard(option)), testing::StartsWith("decode private key"));
}

TEST(WireGuardOptions, ALocalAddressWithoutPrefixIsTheHostAlone) {
  struct Case {
    std::string ip, ipv6;
    std::vector<std::string> prefixes;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.2", "", {"10.0.0.2/32"}},
           {"10.0.0.2/24", "fd00::2", {"10.0.0.2/24", "fd00::2/128"}},
           // An IPv6 address where the IPv4 one goes, as a link with no other gives it.
           {"fd00::2", "", {"fd00::2/128"}},
       }) {
    WireGuardOption option;
    option.ip = c.ip;
    option.ipv6 = c.ipv6;
    std::vector<std::string> texts;
    for (const IpPrefix& prefix : Must(option.Prefixes())) texts.push_back(prefix.ToString());
    EXPECT_EQ(texts, c.prefixes) << c.ip;
  }
}

TEST(WireGuardOptions, WriteTheDeviceConfiguration) {
  EXPECT_EQ(Text("server: 192.0.2.1, port: 51820, ip: 10.0.0.2, allowed-ips: ['10.0.0.0/8']"),
            "private_key=" + kPrivateHex + "\npublic_key=" + kPublicHex +
                "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
  EXPECT_EQ(Text("server: '2001:db8::1', port: 1, ip: 10.0.0.2/24, ipv6: 'fd00::2', "
                 "persistent-keepalive: 25, pre-shared-key: '" +
                 Base64Encode(kPublic) + "'"),
            "private_key=" + kPrivateHex + "\npublic_key=" + kPublicHex +
                "\nendpoint=[2001:db8::1]:1\npreshared_key=" + kPublicHex +
                "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n");
  const std::string second = HexEncode(wireguard::PublicKeyOf(wireguard::GeneratePrivateKey()));
  EXPECT_EQ(Text(fmt::format(
                "ip: 10.0.0.2, persistent-keepalive: 5, peers: ["
                "{{public-key: '{}', server: 192.0.2.1, port: 1, allowed-ips: "
                "[10.1.0.0/16, '::/0'], reserved: AQID}}, "
                "{{public-key: '{}', server: 192.0.2.2, port: 2, allowed-ips: [0.0.0.0/0]}}]",
                Base64Encode(kPublic), Base64Encode(*HexDecode(second)))),
            "private_key=" + kPrivateHex + "\npublic_key=" + kPublicHex +
                "\nendpoint=192.0.2.1:1\nallowed_ip=10.1.0.0/16\nallowed_ip=::/0\n"
                "persistent_keepalive_interval=5\npublic_key=" +
                second +
                "\nendpoint=192.0.2.2:2\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=5\n");
  // The variant's lines follow the key, those that are given only, in their order.
  EXPECT_EQ(Text("server: 192.0.2.1, port: 1, ip: 10.0.0.2, amnezia-wg-option: "
                 "{jc: 4, jmax: 50, s2: 9, h1: '5-9', i1: '<r 2>', itime: 60}"),
            "private_key=" + kPrivateHex +
                "\njc=4\njmax=50\ns2=9\nh1=5-9\ni1=<r 2>\nitime=60\npublic_key=" + kPublicHex +
                "\nendpoint=192.0.2.1:1\nallowed_ip=0.0.0.0/0\n");
}

TEST(WireGuardOptions, ARefreshSendsOnlyPeersThatMoved) {
  const BasePtr adapter = Must(Make("server: 192.0.2.1, port: 1, ip: 10.0.0.2"));
  EXPECT_THAT(Must(WireGuardConfigText(*adapter, {}, false)), testing::HasSubstr("private_key="));
  EXPECT_EQ(Must(WireGuardConfigText(*adapter, {}, true)), "");
  EXPECT_EQ(Text("server: 192.0.2.1, port: 1, ip: 10.0.0.2", true),
            "public_key=" + kPublicHex + "\nupdate_only=true\nendpoint=192.0.2.1:1\n");
}

TEST(WireGuardOptions, AnAdapterThatIsNeverUsedRunsNothing) {
  // What the tests before this one closed may still be ending.
  size_t tasks = TaskCount();
  while (test::WaitFor([&] { return TaskCount() < tasks; }, 50ms)) tasks = TaskCount();
  std::vector<BasePtr> adapters;
  for (int i = 0; i < 100; ++i) {
    adapters.push_back(Must(Make("server: 192.0.2.1, port: 1, ip: 10.0.0.2")));
  }
  EXPECT_EQ(TaskCount(), tasks);
  for (const BasePtr& adapter : adapters) adapter->Close();
}

TEST(WireGuardOptions, ASetUpFailureIsKeptButANameIsTriedAgain) {
  Metadata target{.dst_ip = IpAddr::V4(10, 0, 0, 9), .dst_port = 80};
  WireGuardOption short_key;
  short_key.name = "wg";
  short_key.ip = "10.0.0.2";
  short_key.server = "192.0.2.1";
  short_key.port = 1;
  short_key.private_key = Base64Encode(ByteView(kPrivate).first(16));
  short_key.public_key = Base64Encode(kPublic);
  const BasePtr broken = Must(NewWireGuard(short_key));
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(ErrorText(broken->DialContext(Context().WithTimeout(2s), target)),
                testing::StartsWith("setup wireguard: invalid private_key"));
  }
  broken->Close();
  const BasePtr unnamed = Must(Make("server: nowhere.invalid, port: 1, ip: 10.0.0.2"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(ErrorText(unnamed->DialContext(Context().WithTimeout(2s), target)),
                testing::StartsWith("resolve endpoint domain"));
  }
  unnamed->Close();
}

}  // namespace
}  // namespace kestrune::outbound
