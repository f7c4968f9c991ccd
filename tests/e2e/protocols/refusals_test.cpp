// Settings that must stop a proxy or a server rather than weaken it.
#include "base/encoding.h"
#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/listener/listener.h"
#include "tests/support/masque/service.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

// A fresh P-256 key as a MASQUE proxy takes it, for both ends.
std::string MasqueKeys() {
  const AccountKey key;
  return fmt::format("private-key: '{}', public-key: '{}'", Base64Encode(key.private_der),
                     Base64Encode(key.public_der));
}

TEST(ProxySettings, AreRefusedWithTheReason) {
  const std::string ss = "type: ss, cipher: none, password: p, ";
  const std::string vless = "type: vless, uuid: u, ";
  const std::string vmess = "type: vmess, uuid: u, alterId: 0, cipher: auto, ";
  const std::string trojan = "type: trojan, password: p, ";
  const std::string reality = "reality-opts: {public-key: " + std::string(43, 'A');
  const std::string hy2 = "type: hysteria2, password: p, ";
  const std::string mieru = "type: mieru, username: u, password: p, ";
  const std::string keys = MasqueKeys();
  const auto masque = [&](std::string_view ip, std::string_view uri, std::string_view sni,
                          std::string_view more = "") {
    return fmt::format("type: masque, {}, ip: '{}', uri: '{}', sni: '{}'{}", keys, ip, uri, sni,
                       more);
  };
  const std::string uri = "https://example.com/";
  const std::string mieru_invalid =
      "failed to build mieru client config: failed to validate mieru option: ";
  const std::pair<std::string, std::string> cases[] = {
      {"type: 5", "missing type"},
      {"type: VLESS", "unsupport proxy type: VLESS"},
      {"type: anytls, password: p, shadow-tls-opts: {password: p}, "
       "jls-opts: {username: u, password: p}",
       "security modes are mutually exclusive: ShadowTLS, JLS"},
      {"type: anytls, password: p, jls-opts: {username: u, password: ''}",
       "jls: password is required"},
      {ss + "smux: {protocol: mplex}", "<ok>"},
      {ss + "smux: {enabled: true, protocol: mplex}", "unknown protocol: mplex"},
      {"type: ss, cipher: aez-384, password: p",
       "ss 127.0.0.1:1 cipher: aez-384 initialize error: method aez-384 is not supported"},
      {ss + "plugin: obfs", "ss 127.0.0.1:1 obfs mode error: "},
      {"type: snell, psk: p, version: 5", "<ok>"},
      {"type: snell, psk: p, version: 6", "snell version error: 6"},
      {"type: snell, psk: p, version: 2, udp: true", "snell version 2 not support UDP"},
      {"type: snell, psk: p, obfs-opts: {mode: websocket}",
       "snell 127.0.0.1:1 obfs mode error: websocket"},
      {ss + "plugin: v2ray-plugin, plugin-opts: {mode: quic}",
       "ss 127.0.0.1:1 obfs mode error: quic"},
      {ss + "plugin: gost-plugin, plugin-opts: {mode: quic}",
       "ss 127.0.0.1:1 obfs mode error: quic"},
      {ss + "plugin: restls, plugin-opts: {host: h, password: p, version-hint: tls12}", "<ok>"},
      {ss + "plugin: shadow-tls, plugin-opts: {host: h, version: 5}",
       "ss 127.0.0.1:1 initialize shadow-tls-plugin error: shadow-tls: unknown protocol version: "
       "5"},
      {ss + "plugin: jls, plugin-opts: {host: '', username: u, password: p}",
       "ss 127.0.0.1:1 initialize jls-plugin error: jls: server name is required"},
      {ss + "udp-over-tcp-version: 3", "ss 127.0.0.1:1 unknown udp over tcp protocol version: 3"},
      {vless + "flow: xtls-rprx-direct-udp443", "unsupported xtls flow type: xtls-rprx-direct"},
      {vless + "encryption: mlkem768x25519plus",
       "invaild vless encryption value: mlkem768x25519plus"},
      {vless + "encryption: mlkem768x25519plus.native.1rtt." + std::string(43, 'A') + ".5-1-2",
       "failed to use encryption: first padding length must not be smaller than 35"},
      {vless + "network: xhttp, xhttp-opts: {mode: Auto}",
       "xhttp mode Auto is not implemented yet"},
      {vless + "network: xhttp, xhttp-opts: {uplink-data-placement: nowhere}",
       "invalid uplink-data-placement: nowhere"},
      {vless + "network: xhttp, xhttp-opts: {reuse-settings: {max-connections: two}}",
       "invalid max-connections: invalid number: \"two\""},
      {vless + reality + "}", "REALITY requires TLS"},
      {vless + "network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {port: 2}}",
       R"(xhttp mode "stream-one" cannot be used with download-settings)"},
      {vless + "network: xhttp, xhttp-opts: {download-settings: {tls: false, " + reality + "}}}",
       "xhttp download-settings: REALITY requires TLS"},
      {vless + "tls: true, network: xhttp, xhttp-opts: {download-settings: {" + reality +
           "}, jls-opts: {username: u, password: p}}}",
       "xhttp download-settings security modes are mutually exclusive: JLS, REALITY"},
      {"type: trusttunnel, quic: true, alpn: [h2, http/1.1]", "require alpn h3"},
      {"type: trusttunnel, alpn: [h3]", "require alpn h2"},
      {masque("172.16.0.2", uri, "example.com", ", handshake-timeout: -1"),
       "masque handshake timeout must be non-negative"},
      {masque("", uri, "example.com"), "missing local address"},
      {masque("10.0.0.300", uri, "example.com"),
       "ip address parse error: invalid CIDR address: 10.0.0.300/32"},
      {masque("172.16.0.2", "", "example.com"),
       "masque: uri is required, since no default service is set"},
      {masque("172.16.0.2", uri, ""), "masque: sni is required, since no default service is set"},
      {masque("", "", "", ", network: h3-l4proxy"),
       "masque: sni is required, since no default service is set"},
      {masque("", "", "example.com", ", network: h3-l4proxy, udp: true"), "<ok>"},
      {masque("172.16.0.2", "https://example.com/{target}/", "example.com"),
       "connect-ip: IP flow forwarding not supported"},
      {"type: masque, private-key: '!', public-key: '', ip: 172.16.0.2",
       "failed to decode private key: illegal base64 data at input byte 0"},
      {vless + "ech-opts: {config: '!'}", "<ok>"},
      {vmess + "network: mekya, mekya-opts: {url: 'http://example.com/'}",
       R"(mekya: unsupported url scheme "http")"},
      {vmess + "network: mkcp, mkcp-opts: {tti: 1001}",
       "mkcp: tti 1001 is above 1000 milliseconds"},
      {vmess + "network: kcp, tls: true, jls-opts: {username: u, password: p}",
       "JLS only supports TCP transports"},
      {vmess + "tlsmirror-opts: {primary_key: k}", "TLSMirror requires TLS"},
      {vmess + "tls: true, tlsmirror-opts: {steps: []}", "<ok>"},
      {vmess + "tls: true, jls-opts: {username: u, password: p}, tlsmirror-opts: {primary-key: k}",
       "security modes are mutually exclusive: JLS, TLSMirror"},
      {trojan + reality + "}, shadow-tls-opts: {password: p}",
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {trojan + "jls-opts: {username: '', password: p}", "jls: username is required"},
      {trojan + reality + "=}", "invalid REALITY public key"},
      {trojan + reality + ", short-id: abc}", "invalid REALITY short ID"},
      {trojan + reality + ", short-id: " + std::string(18, 'a') + "}", "invalid REALITY short id"},
      {trojan + "ss-opts: {enabled: true}", "empty password"},
      {hy2 + "obfs: salamander", "missing obfs password"},
      {hy2 + "obfs: Salamander, obfs-password: abcd", "unknown obfs type: Salamander"},
      {hy2 + "obfs: salamander, obfs-password: abc", "PSK must be at least 4 bytes"},
      {hy2 + "obfs: gecko, obfs-password: abcd", "obfs gecko is not supported"},
      {hy2 + "realm-opts: {enable: true, realm-id: r}", "realm-opts is not supported"},
      {hy2 + "ports: 10-x", "<not ok>"},
      {hy2 + "up: 0, udp-mtu: 0", "<ok>"},
      {hy2 + "max-connection-receive-window: 4611686018427387904",
       "max-connection-receive-window must be at most 4611686018427387903, the most that QUIC "
       "carries: 4611686018427387904"},
      {"type: shadowquic, recv-window: 4611686018427387904",
       "recv-window must be at most 4611686018427387903, the most that QUIC carries: "
       "4611686018427387904"},
      {mieru + "transport: tcp", mieru_invalid + "transport must be TCP or UDP"},
      {mieru + "transport: TCP, port-range: 1-2",
       mieru_invalid + "port and port-range cannot be set at the same time"},
      {"type: mieru, transport: TCP, username: '', password: p",
       mieru_invalid + "username is empty"},
      {mieru + "transport: TCP, multiplexing: MULTIPLEXING_LOW", "<ok>"},
      {mieru + "transport: TCP, multiplexing: multiplexing_low",
       mieru_invalid + "invalid multiplexing level: multiplexing_low"},
      {mieru + "transport: UDP, handshake-mode: HANDSHAKE_FAST",
       mieru_invalid + "invalid handshake mode: HANDSHAKE_FAST"},
      {mieru + "transport: TCP, traffic-pattern: CAE=",
       "mieru traffic-pattern is not available in this build"},
  };
  for (const auto& [keys, expected] : cases) {
    const Result<ProxyPtr> proxy = NewProxy(1, keys);
    if (expected == "<not ok>") {
      EXPECT_FALSE(proxy) << keys;
    } else {
      EXPECT_EQ(ErrorText(proxy), expected) << keys;
    }
  }
  // Without a port of its own, a server needs ports to hop among.
  EXPECT_EQ(ErrorText(NewProxy(0, hy2 + "ports: '*'")), "invalid port");
  EXPECT_EQ(ErrorText(NewProxy(0, hy2 + "ports: 20000-20002/443")), "<ok>");
  // A mieru server may be given a range of ports in place of one.
  const std::pair<std::string_view, std::string_view> ranges[] = {
      {"2000-2010", "<ok>"},
      {"2010-2000", "begin port must be less than or equal to end port"},
      {"0-10", "begin port must be between 1 and 65535"},
      {"10-70000", "end port must be between 1 and 65535"},
      {"2000", "invalid port-range format"},
      {"", "either port or port-range must be set"},
  };
  for (const auto& [range, expected] : ranges) {
    const std::string text =
        ErrorText(NewProxy(0, fmt::format("{}transport: TCP, port-range: '{}'", mieru, range)));
    EXPECT_EQ(text,
              expected == "<ok>" ? std::string(expected) : mieru_invalid + std::string(expected))
        << range;
  }
  const ProxyPtr ranged = Must(NewProxy(0, mieru + "transport: TCP, port-range: 2000-2010"));
  EXPECT_EQ(ranged->Addr(), "127.0.0.1:2000");
}

TEST(ProxySettings, AFailedDialNamesTheServerAndTheCause) {
  const LocalCertificate tls;
  const EchoInbound inbound("type: trojan, users: [], " + tls.server_keys);
  const std::string trojan = "type: trojan, password: p, ";
  const std::pair<std::string, std::string_view> cases[] = {
      {trojan, "certificate"},
      {trojan + "skip-cert-verify: true, network: grpc", "unexpected ALPN protocol , want h2"},
      {trojan + "dialer-proxy: nobody", "proxyName[nobody] not found"},
      {trojan + "skip-cert-verify: true, network: ws, client-fingerprint: chrome, " +
           "reality-opts: {public-key: " + std::string(42, 'B') + "A}",
       "REALITY"},
  };
  for (const auto& [keys, cause] : cases) {
    const std::string text =
        ErrorText(DialThrough(*Must(NewProxy(inbound.port(), keys)), Loopback(1)));
    EXPECT_TRUE(text.starts_with(fmt::format("127.0.0.1:{} connect error: ", inbound.port())) &&
                Contains(text, cause))
        << text;
  }
}

TEST(ServerSettings, AreRefusedWithTheReason) {
  const LocalCertificate tls;
  const std::string ss = "type: shadowsocks, password: p, ";
  const std::string vmess = "type: vmess, users: [], ";
  const std::string hy2 = "type: hysteria2, certificate: '', private-key: '', ";
  const std::pair<std::string, std::string> cases[] = {
      {ss + "cipher: table", "cipher not supported"},
      {"type: shadowsocks, password: '', cipher: AEAD_AES_128_GCM", "missing password"},
      {"type: shadowsocks, password: '', cipher: Dummy", "<ok>"},
      {ss + "cipher: none, simple-obfs: {enable: true, mode: HTTP}",
       "unsupported simple obfs mode: HTTP"},
      {ss + "cipher: rc4-md5, kcp-tun: {enable: true}", "kcp-tun is not supported with cipher"},
      {ss + "cipher: none, kcp-tun: {enable: true}, jls-config: {enable: true, users: "
            "[{username: u, password: p}], dest: 'a:1'}",
       "kcp-tun and jls can't be used together"},
      {vmess + "certificate: a.pem", "certificate and private-key must be given together"},
      {vmess + "private-key: a.pem", "certificate and private-key must be given together"},
      {vmess + "client-auth-type: request", "client-auth requires certificate"},
      {vmess + "mekya-config: {enable: true}, mkcp-config: {enable: true}",
       "mkcp-config is unavailable in mekya"},
      {vmess + "mekya-config: {enable: true}, ws-path: /", "ws and grpc are unavailable in mekya"},
      {vmess + tls.server_keys +
           ", jls-config: {enable: true, users: [{username: u, password: p}], dest: 'a:1'}",
       "security modes are mutually exclusive: certificate, jls"},
      {ss + "cipher: none, jls-config: {enable: true, users: [{username: u, password: p}], "
            "dest: 'a:1'}, shadow-tls: {enable: true, version: 3, handshake: {dest: 'a:1'}}",
       "security modes are mutually exclusive: shadow-tls, jls"},
      {ss + "cipher: none, shadow-tls: {enable: true, handshake: {dest: 'a:1'}}",
       "shadow-tls: unknown protocol version: 0"},
      {ss + "cipher: none, jls-config: {enable: true, users: [{username: u, password: p}], "
            "dest: 'nowhere'}",
       "jls: invalid dest address: "},
      {vmess + "tlsmirror-config: {primary-key: k}",
       "tlsmirror primary key must be standard base64 and decode to 32 bytes"},
      {vmess + tls.server_keys + ", tlsmirror-config: {primary-key: k}",
       "security modes are mutually exclusive: certificate, tlsmirror"},
      {vmess + "ws-path: ws", "ws-path must begin with a slash"},
      {"type: vless, users: [], decryption: none", "disallow using Vless without any"},
      {"type: vless, users: [], decryption: mlkem768x25519plus.native.1rtt." + std::string(43, 'A'),
       "invaild vless decryption value: mlkem768x25519plus.native.1rtt.***"},
      {"type: vless, users: [], xhttp-config: {mode: Auto}", "unsupported xhttp mode"},
      {"type: vless, users: [], xhttp-config: {path: /x, download-settings: {path: /y}}",
       "xhttp download-settings is not supported"},
      {"type: vless, users: [], allow-insecure: true, xhttp-config: {mode: auto, "
       "sc-max-buffered-posts: 0}",
       "invalid sc-max-buffered-posts: must be greater than zero"},
      {"type: trojan, users: []", "disallow using Trojan without any"},
      {"type: trojan, allow-insecure: true, users: [{password: p}, {username: b, password: }]",
       "user \"b\" has no password"},
      {"type: anytls, allow-insecure: true, users: {a: p, b: ''}", "user \"b\" has no password"},
      {hy2 + "users: {a: ''}", "user \"a\" has no password"},
      {"type: vless, allow-insecure: true, users: [{username: a, uuid: }]",
       "user \"a\" has no uuid"},
      {"type: vmess, users: [{uuid: ''}]", "users[0] has no uuid"},
      {"type: tuic, token: [t, ''], " + tls.server_keys, "tuic: token[1] is empty"},
      {"type: snell, psk: p, version: 6", "snell inbound version 6 is not supported"},
      {"type: snell", "snell inbound requires psk"},
      {"type: snell, psk: p, obfs-opts: {mode: ws}", "snell inbound obfs mode error: ws"},
      {"type: anytls, users: {u: p}",
       "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config"},
      {"type: anytls, allow-insecure: true, padding-scheme: 'stop=x'",
       "incorrect padding scheme format"},
      {"type: anytls, allow-insecure: true, padding-scheme: \"stop=2\\n1=70000-70000\"",
       "incorrect padding scheme format"},
      {hy2 + "obfs: salamander", "missing obfs password"},
      {hy2 + "obfs: Salamander, obfs-password: abcd", "unknown obfs type: Salamander"},
      {hy2 + "obfs: gecko, obfs-password: abcd", "obfs gecko is not supported"},
      {hy2 + "masquerade: 'ftp://example.com/'", "unknown masquerade URL scheme: ftp"},
      {hy2 + "realm-opts: {enable: true}", "realm-opts is not supported"},
      {"type: hysteria2, certificate: a.pem, private-key: ''",
       "certificate and private-key must be given together"},
      {hy2 + "client-auth-type: request", "client-auth requires certificate"},
      {hy2 + "alpn: [h3]", "<ok>"},
      {hy2 + "initial-stream-receive-window: 4611686018427387904",
       "initial-stream-receive-window must be at most 4611686018427387903, the most that QUIC "
       "carries: 4611686018427387904"},
      {"type: mieru, transport: tcp, users: {a: b}",
       "failed to build mieru server config: failed to validate mieru option: transport must be "
       "TCP or UDP"},
      {"type: mieru, transport: UDP, users: {}",
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {"type: mieru, transport: TCP, users: {a: ''}",
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {"type: mieru, transport: TCP, users: {a: b}, traffic-pattern: CAE=",
       "mieru traffic-pattern is not available in this build"},
      {"type: mieru, transport: UDP, users: {a: b}, user-hint-is-mandatory: true", "<ok>"},
      {"type: http, certificate: a.pem", "certificate and private-key must be given together"},
      {"type: mixed, private-key: a.pem", "certificate and private-key must be given together"},
      {"type: trusttunnel, certificate: '', private-key: ''",
       "disallow using TrustTunnel without certificates config"},
      {"type: trusttunnel, network: [quic], " + tls.server_keys,
       "trusttunnel network quic names neither tcp nor udp"},
      {"type: trusttunnel, network: [tcp6, Udp], " + tls.server_keys, "<ok>"},
  };
  for (const auto& [keys, expected] : cases) {
    EXPECT_THAT(EchoInbound::Refusal(keys), testing::StartsWith(expected)) << keys;
  }
  const Result<InboundListenerPtr> portless = listener::ParseListener(
      Must(ParseYaml("{name: in, type: mieru, transport: TCP, users: {a: b}}")));
  EXPECT_EQ(ErrorText(portless), "failed to build mieru server config: port is not set");
}

}  // namespace
}  // namespace kestrune::test
