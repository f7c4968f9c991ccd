// A subscription is written by whoever runs the server, and anything may be in it: every field of
// every proxy type, set to what no honest configuration holds, is refused with a reason or taken,
// and never harms the program that reads it.
#include "base/yaml.h"
#include "core/Corvane/adapter/outbound/anytls.h"
#include "core/Corvane/adapter/outbound/gost_relay.h"
#include "core/Corvane/adapter/outbound/hysteria.h"
#include "core/Corvane/adapter/outbound/hysteria2.h"
#include "core/Corvane/adapter/outbound/masque.h"
#include "core/Corvane/adapter/outbound/mieru.h"
#include "core/Corvane/adapter/outbound/openvpn.h"
#include "core/Corvane/adapter/outbound/shadowquic.h"
#include "core/Corvane/adapter/outbound/shadowsocks.h"
#include "core/Corvane/adapter/outbound/shadowsocksr.h"
#include "core/Corvane/adapter/outbound/snell.h"
#include "core/Corvane/adapter/outbound/ssh.h"
#include "core/Corvane/adapter/outbound/sudoku.h"
#include "core/Corvane/adapter/outbound/tailscale.h"
#include "core/Corvane/adapter/outbound/trojan.h"
#include "core/Corvane/adapter/outbound/trusttunnel.h"
#include "core/Corvane/adapter/outbound/tuic.h"
#include "core/Corvane/adapter/outbound/vless.h"
#include "core/Corvane/adapter/outbound/vmess.h"
#include "core/Corvane/adapter/outbound/wireguard.h"
#include "core/Corvane/adapter/parser.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::adapter {
namespace {

using namespace outbound;
using test::Must;

// What a field may hold that no honest server would send.
std::vector<std::pair<std::string, Value>> ExtremeValues() {
  ValueList many;
  for (int i = 0; i < 2000; ++i) many.emplace_back("x");
  ValueMap nested;
  nested.Slot("a") = Value(ValueList{Value(ValueMap{})});
  return {
      {"empty", ""},
      {"long", std::string(70000, 'a')},
      {"line breaks", "a\nb\r\nc"},
      {"NUL", std::string("a\0b", 3)},
      {"minus one", -1},
      {"zero", 0},
      {"least", std::numeric_limits<int64_t>::min()},
      {"most", std::numeric_limits<int64_t>::max()},
      {"huge float", 1e300},
      {"overflowing digits", "99999999999999999999999"},
      {"huge range", "0-4294967295,1-99999999999"},
      {"long list", Value(std::move(many))},
      {"nested", Value(std::move(nested))},
      {"true", true},
  };
}

struct Type {
  std::string keyword;
  const RecordTable& table;
  std::string base;  // a working entry of this type, as a flow mapping
};

std::vector<Type> Types() {
  static const test::TestAuthority authority;
  std::string ca = authority.pem();
  for (size_t at = 0; (at = ca.find('\n', at)) != std::string::npos; at += 2) ca.insert(at, "\\");
  const std::string key = "'" + std::string("8GgLQmu9B2yG0S0wYkT1s0ZAq+I9ps6N2x8oQOLH0Gg=") + "'";
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return {
      {"anytls", TableOf<AnyTLSOption>(), "{server: 192.0.2.1, port: 443, password: p}"},
      {"gost-relay", TableOf<GostRelayOption>(), "{server: 192.0.2.1, port: 443}"},
      {"hysteria", TableOf<HysteriaOption>(),
       "{server: 192.0.2.1, port: 443, auth-str: a, up: 10, down: 10}"},
      {"hysteria2", TableOf<Hysteria2Option>(), "{server: 192.0.2.1, port: 443, password: p}"},
      {"masque", TableOf<MasqueOption>(),
       "{server: 192.0.2.1, port: 443, ip: 172.16.0.2, uri: 'https://example.com/', sni: s, "
       "private-key: "
       "'MHcCAQEEIJ94EMPHoSGh1cy+W3IodyZEOVKkrXOj7QkmKaNjsOqxoAoGCCqGSM49AwEHoUQDQgAEbudKwdRovZF+"
       "zldBXDu+6zD50oyFdXmCyUkMPqO3h+LPLpVv9/r2E5Iu2BLdgSN1h8uifoowYCn6tLC1rLCNVg==', "
       "public-key: "
       "'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbudKwdRovZF+zldBXDu+6zD50oyFdXmCyUkMPqO3h+"
       "LPLpVv9/r2E5Iu2BLdgSN1h8uifoowYCn6tLC1rLCNVg=='}"},
      {"mieru", TableOf<MieruOption>(),
       "{server: 192.0.2.1, port: 443, transport: TCP, username: u, password: p}"},
      {"openvpn", TableOf<OpenVPNOption>(),
       "{server: 192.0.2.1, port: 1194, username: u, password: p, ca: \"" + ca + "\"}"},
      {"shadowquic", TableOf<ShadowQuicOption>(),
       "{server: 192.0.2.1, port: 443, username: u, password: p, jls-pwd: p, jls-iv: i}"},
      {"ss", TableOf<ShadowSocksOption>(),
       "{server: 192.0.2.1, port: 443, cipher: aes-128-gcm, password: p}"},
      {"ssr", TableOf<ShadowSocksROption>(),
       "{server: 192.0.2.1, port: 443, cipher: aes-128-cfb, password: p, obfs: plain, protocol: "
       "origin}"},
      {"snell", TableOf<SnellOption>(), "{server: 192.0.2.1, port: 443, psk: p, version: 3}"},
      {"ssh", TableOf<SshOption>(), "{server: 192.0.2.1, port: 22, username: u, password: p}"},
      {"sudoku", TableOf<SudokuOption>(), "{server: 192.0.2.1, port: 443, key: k}"},
      {"tailscale", TableOf<TailscaleOption>(), "{}"},
      {"trojan", TableOf<TrojanOption>(), "{server: 192.0.2.1, port: 443, password: p}"},
      {"trusttunnel", TableOf<TrustTunnelOption>(),
       "{server: 192.0.2.1, port: 443, username: u, password: p}"},
      {"tuic", TableOf<TuicOption>(),
       "{server: 192.0.2.1, port: 443, uuid: " + uuid + ", password: p}"},
      {"vless", TableOf<VlessOption>(),
       "{server: 192.0.2.1, port: 443, uuid: " + uuid + ", network: xhttp}"},
      {"vmess", TableOf<VmessOption>(),
       "{server: 192.0.2.1, port: 443, uuid: " + uuid +
           ", alterId: 0, cipher: auto, network: kcp}"},
      {"wireguard", TableOf<WireGuardOption>(),
       "{server: 192.0.2.1, port: 51820, ip: 10.0.0.2, private-key: " + key +
           ", public-key: " + key + "}"},
  };
}

Value Entry(const Type& type) {
  Value entry = Must(ParseYaml(type.base));
  entry.Set("name", "hostile");
  entry.Set("type", type.keyword);
  return entry;
}

TEST(HostileSubscription, EveryProxyTypeTakesItsWorkingEntry) {
  for (const Type& type : Types()) {
    const auto proxy = ParseProxy(Entry(type));
    EXPECT_TRUE(proxy.has_value()) << type.keyword << ": " << test::ErrorText(proxy);
  }
}

TEST(HostileSubscription, AnExtremeFieldIsRefusedWithAReasonOrTaken) {
  const auto extremes = ExtremeValues();
  for (const Type& type : Types()) {
    for (const RecordTable::Row& row : type.table.rows()) {
      if (row.key == "name" || row.key == "type") continue;
      for (const auto& [what, value] : extremes) {
        Value entry = Entry(type);
        entry.Set(row.key, value);
        const auto proxy = ParseProxy(entry);
        if (!proxy) {
          EXPECT_FALSE(proxy.error().text().empty())
              << type.keyword << "." << row.key << ": " << what;
        } else {
          EXPECT_EQ((*proxy)->Name(), "hostile") << type.keyword << "." << row.key << ": " << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::adapter
