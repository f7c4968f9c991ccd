// The V2Ray family's protocols and carriers, and the multiplexers: beside v2ray's own pair where
// v2ray has the carrier, beside our plain VLESS pair for XHTTP, and beside our Trojan pair for the
// rest.
#include "base/encoding.h"
#include "base/text.h"
#include "bench/core/cases.h"
#include "bench/core/pairs.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/mlkem.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::bench {
namespace {

using test::Must;

// Measures how fast one stream runs through pairs of local proxy programs, with a shared origin as
// the target. MeasureCarriers makes the origin and one certificate, then runs BesideV2ray, where
// V2rayPair writes v2ray's settings and starts its server and client for each row of a table.
// After that it starts pairs of our own cores for the carriers compared with our VLESS or Trojan
// pair. CompareSpeeds gets the yardstick first and the subjects after it. Both ends of a pair must
// agree on id, path and keys, so these are built from the same strings wherever possible.
constexpr std::string_view kId = "00112233-4455-6677-8899-aabbccddeeff";

// How v2ray carries a protocol: the network, and whether TLS is under it.
struct Carrier {
  std::string_view network;  // "tcp", "ws", "h2", "http" (TCP with the HTTP disguise) or "kcp"
  bool tls = false;
};

// Runs v2ray as server and client on this machine. The server is started and waited for before the
// client, so the first stream does not meet a closed port. If the server never opens its port the
// constructor throws, and the members already built, its process among them, are destroyed.
class V2rayPair {
 public:
  V2rayPair(std::string_view protocol, Carrier carrier, const test::TestCertificate& issued)
      : server_file_(files_.Write("server.json", Settings(protocol, carrier, issued))) {
    server_.emplace(std::vector<std::string>{"v2ray", "-config", server_file_.string()});
    if (!test::WaitForPort(server_port_)) throw std::runtime_error("v2ray's server did not start");
    // Doubled braces come out of fmt as single ones, so {{port}} is still the placeholder {port}
    // in the finished text, left for Peer to fill, as "{settings}" is in the arguments. The
    // client's stream settings carry no certificates, because only the server presents one.
    client_.emplace(std::vector<std::string>{"v2ray", "-config", "{settings}"},
                    fmt::format(R"({{"inbounds": [
        {{"listen": "127.0.0.1", "port": {{port}}, "protocol": "socks"}}],
        "outbounds": [{{"protocol": "{}", "streamSettings": {},
          "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
            "users": [{{"id": "{}", "encryption": "none"}}]}}]}}}}]}})",
                                protocol, Stream(carrier, ""), server_port_, kId));
  }

  // Lets our own client connect straight to v2ray's server, leaving v2ray's client out of the
  // path.
  uint16_t server_port() const { return server_port_; }
  Route Via(const Origin& origin) const {
    return ThroughSocksProxy(client_->port(), origin.port());
  }

 private:
  // The server's settings. UDP alone carries mKCP, so a forward on the same TCP port shows when
  // it is up.
  std::string Settings(std::string_view protocol, Carrier carrier,
                       const test::TestCertificate& issued) const {
    // This runs while server_file_ is being initialized, so it may use only members declared
    // before it: files_ and server_port_. The certificate files are written even for carriers
    // without TLS, where "security" is "none".
    const std::string certificates =
        fmt::format(R"("certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}])",
                    files_.Write("cert.pem", issued.certificate).string(),
                    files_.Write("key.pem", issued.private_key).string());
    // One text serves both protocols: "decryption" is there for VLESS, which requires it. Argument
    // {4} lands right after the first inbound's closing brace, so for "kcp" it begins with its own
    // comma, and for other networks it is empty and the list keeps one entry.
    return fmt::format(R"({{"inbounds": [
        {{"listen": "127.0.0.1", "port": {0}, "protocol": "{1}",
          "settings": {{"clients": [{{"id": "{2}"}}], "decryption": "none"}},
          "streamSettings": {3}}}{4}],
        "outbounds": [{{"protocol": "freedom"}}]}})",
                       server_port_, protocol, kId, Stream(carrier, certificates),
                       carrier.network != "kcp"
                           ? ""
                           : fmt::format(R"(, {{"listen": "127.0.0.1", "port": {},
          "protocol": "dokodemo-door", "settings": {{"address": "127.0.0.1", "port": 9}}}})",
                                         server_port_));
  }

  // Writes the settings of several transports at once, and "network" selects which of them
  // applies. For example, {"h2", true} gives network "h2", security "tls" and header type "none",
  // while {"http"} gives "tcp", "none" and "http".
  static std::string Stream(Carrier carrier, std::string_view certificates) {
    // The disguise is a header type of the tcp network. Passed on as a network name, "http" would
    // select v2ray's HTTP/2 transport instead.
    const bool http = carrier.network == "http";
    return fmt::format(
        R"({{"network": "{}", "security": "{}",
          "tlsSettings": {{"serverName": "localhost", "allowInsecure": true{}{}}},
          "wsSettings": {{"path": "/p"}}, "httpSettings": {{"host": ["example.com"], "path": "/p"}},
          "tcpSettings": {{"header": {{"type": "{}", "request": {{"path": ["/p"]}},
            "response": {{}}}}}}}})",
        http ? "tcp" : carrier.network, carrier.tls ? "tls" : "none",
        certificates.empty() ? "" : ", ", certificates, http ? "http" : "none");
  }

  // The order of these members matters. The directory and the port must exist before server_file_
  // is written from them, and destruction runs backwards: client, server, then the directory that
  // holds their files.
  const test::TempDir files_;
  const uint16_t server_port_ = test::FreePort();
  const std::filesystem::path server_file_;
  std::optional<test::Process> server_;
  std::optional<Peer> client_;
};

// The values of VLESS encryption, native and in one round trip, for keys made from `seed`.
std::pair<std::string, std::string> VlessEncryption(uint8_t seed) {
  // The private half is the seeds themselves, 32 bytes for X25519 and 64 for ML-KEM, and the
  // public half is computed from them, so equal seeds give ends that match. A seed of 7 means 32
  // and 64 bytes of value 7. The unpadded URL alphabet has no dot, so the dot between the two keys
  // stays unambiguous.
  const Bytes x25519(32, seed);
  const Bytes mlkem(64, seed);
  const std::string public_keys =
      Base64Encode(crypto::X25519PublicKey(x25519), Base64::kRawUrl) + "." +
      Base64Encode(Must(crypto::MlKemKey::FromSeed(mlkem)).encapsulation_key(), Base64::kRawUrl);
  const std::string private_keys =
      Base64Encode(x25519, Base64::kRawUrl) + "." + Base64Encode(mlkem, Base64::kRawUrl);
  // The server's string comes first and the client's second. Each starts with its own setting
  // name, so it can be put into a listener's or proxy's settings as it is.
  return {"decryption: mlkem768x25519plus.native.0s." + private_keys,
          "encryption: mlkem768x25519plus.native.1rtt." + public_keys};
}

void BesideV2ray(const Effort& effort, const Origin& origin, const test::TestCertificate& issued) {
  const std::string keys = ServerKeys(issued.certificate, issued.private_key);
  const std::string vmess_server =
      fmt::format("type: vmess, users: [{{uuid: {}, alterId: 0}}]", kId);
  const std::string vmess = fmt::format("type: vmess, uuid: {}, cipher: auto, alterId: 0", kId);
  // One comparison with v2ray. The views point at string literals, so they stay valid for the
  // whole loop.
  struct Case {
    std::string name;
    std::string_view protocol;
    Carrier carrier;
    std::string listener;  // empty where our server lacks the carrier
    std::string proxy;
    std::optional<double> goal = std::nullopt;
  };
  // The path /p and the host example.com repeat what V2rayPair::Stream writes. Change them there
  // and here together, or the two programs no longer agree where our client meets v2ray's server.
  const std::vector<Case> cases = {
      {"VMess", "vmess", {"tcp"}, vmess_server, vmess},
      {"VLESS over TLS",
       "vless",
       {"tcp", true},
       fmt::format("type: vless, users: [{{uuid: {}}}], {}", kId, keys),
       fmt::format("type: vless, uuid: {}, tls: true, skip-cert-verify: true", kId)},
      {"VMess over WebSocket",
       "vmess",
       {"ws"},
       vmess_server + ", ws-path: /p",
       vmess + ", network: ws, ws-opts: {path: /p}"},
      {"VMess over mKCP",
       "vmess",
       {"kcp"},
       vmess_server + ", mkcp-config: {enable: true}",
       vmess + ", network: kcp",
       2},
      {"VMess over HTTP/2, our client",
       "vmess",
       {"h2", true},
       "",
       vmess + ", tls: true, skip-cert-verify: true, servername: localhost, network: h2, "
               "h2-opts: {host: [example.com], path: /p}"},
      {"VMess behind the HTTP disguise, our client",
       "vmess",
       {"http"},
       "",
       vmess + ", network: http, http-opts: {path: [/p]}"},
  };
  for (const Case& row : cases) {
    // Built afresh for each row and destroyed at the end of its turn. It is declared before our
    // client, so that client is destroyed before the server it connects to.
    const V2rayPair theirs(row.protocol, row.carrier, issued);
    // Where our server lacks the carrier, our client meets theirs.
    std::optional<OurPair> pair;
    // Exactly one of `pair` and `client` is set, depending on whether the row has a listener. The
    // choice of route in CompareSpeeds below relies on this.
    std::unique_ptr<test::RunningCore> client;
    if (row.listener.empty()) {
      client = ClientOf(theirs.server_port(), row.proxy);
    } else {
      pair.emplace(row.listener, row.proxy);
    }
    const std::string their_name =
        row.listener.empty() ? "v2ray's client to the same server" : "v2ray's pair";
    CompareSpeeds(effort, fmt::format("One stream: {}, beside {}", row.name, their_name),
                  {their_name, theirs.Via(origin)},
                  {{row.name, Through(client ? *client : *pair->client, origin), row.goal}});
  }
}

}  // namespace

void MeasureCarriers(const Effort& effort) {
  const Origin origin;
  const test::TestAuthority authority;
  const test::TestCertificate issued = authority.Issue();
  const std::string keys = ServerKeys(issued.certificate, issued.private_key);
  // Returns only after its own pairs are destroyed, so v2ray does not run beside the comparisons
  // that follow.
  BesideV2ray(effort, origin, issued);

  // XHTTP has no other end here: our VLESS pair over the bare TLS stream is its yardstick.
  const std::string vless_server = fmt::format("type: vless, users: [{{uuid: {}}}], {}", kId, keys);
  // A common beginning for the client's settings: XHTTP, gRPC and HTTP upgrade each append their
  // network to it, as they append their carrier to vless_server.
  const std::string vless =
      fmt::format("type: vless, uuid: {}, tls: true, skip-cert-verify: true", kId);
  const OurPair plain_vless(vless_server, vless);
  const OurPair xhttp(vless_server + ", xhttp-config: {path: /x}",
                      vless + ", network: xhttp, xhttp-opts: {path: /x, mode: stream-one}");
  CompareSpeeds(effort, "One stream over XHTTP in stream-one mode, beside our plain VLESS pair",
                {"our VLESS pair", Through(*plain_vless.client, origin)},
                {{"XHTTP stream-one", Through(*xhttp.client, origin), 0.5}});

  // The rest have no other end here either.
  const OurPair trojan = OurTrojanPair(keys);
  const OurPair grpc(vless_server + ", grpc-service-name: g",
                     vless + ", network: grpc, grpc-opts: {grpc-service-name: g}");
  // The listener has the same ws-path setting as for WebSocket, and the client alone asks for the
  // plain HTTP upgrade.
  const OurPair upgrade(vless_server + ", ws-path: /u",
                        vless + ", network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true}");
  // REALITY borrows the handshake of a real site, which need do nothing but shake hands.
  const test::HttpServer site([](http::Exchange& exchange) { (void)exchange.Respond({}, "site"); },
                              authority.ServerConfig({"localhost"}));
  // The server gets this private key and the client the public key computed from it. The short id
  // ab and the name localhost must also be the same at both ends, and the site's certificate is
  // issued for that name.
  const Bytes reality_key(32, 9);
  const OurPair reality(
      fmt::format("type: vless, users: [{{uuid: {}, flow: xtls-rprx-vision}}], reality-config: "
                  "{{dest: '{}', private-key: '{}', short-id: [ab], server-names: [localhost]}}",
                  kId, site.addr().ToString(), Base64Encode(reality_key, Base64::kRawUrl)),
      fmt::format("type: vless, uuid: {}, flow: xtls-rprx-vision, tls: true, servername: "
                  "localhost, client-fingerprint: chrome, reality-opts: {{public-key: '{}', "
                  "short-id: ab}}",
                  kId, Base64Encode(crypto::X25519PublicKey(reality_key), Base64::kRawUrl)));
  const auto [decryption, encryption] = VlessEncryption(7);
  // No certificate or TLS setting is given here: the encryption keys stand where the other VLESS
  // pairs have `keys` or tls.
  const OurPair encrypted(fmt::format("type: vless, users: [{{uuid: {}}}], {}", kId, decryption),
                          fmt::format("type: vless, uuid: {}, {}", kId, encryption));
  const OurPair mekya(
      fmt::format("type: vmess, users: [{{uuid: {}}}], mekya-config: {{enable: true}}, {}", kId,
                  keys),
      fmt::format("type: vmess, uuid: {}, alterId: 0, cipher: auto, tls: true, "
                  "skip-cert-verify: true, network: mekya",
                  kId));
  const std::string ss = "cipher: aes-128-gcm, password: secret";
  // The listener is plain Shadowsocks whichever multiplexer is used. Only the client's smux block
  // names the protocol, so the three pairs differ in that one word.
  const auto multiplexed = [&](std::string_view protocol) {
    return OurPair(
        "type: shadowsocks, " + ss,
        fmt::format("type: ss, {}, smux: {{enabled: true, protocol: {}}}", ss, protocol));
  };
  const OurPair smux = multiplexed("smux"), yamux = multiplexed("yamux"),
                h2mux = multiplexed("h2mux");
  CompareSpeeds(effort, "One stream over the carriers that no other program here has",
                {kOurTrojan, Through(*trojan.client, origin)},
                {{"VLESS over gRPC", Through(*grpc.client, origin)},
                 {"VLESS over HTTP upgrade", Through(*upgrade.client, origin)},
                 {"VLESS with REALITY and Vision", Through(*reality.client, origin)},
                 {"VLESS encryption", Through(*encrypted.client, origin)},
                 {"VMess over mekya", Through(*mekya.client, origin)},
                 {"Shadowsocks in smux", Through(*smux.client, origin)},
                 {"Shadowsocks in yamux", Through(*yamux.client, origin)},
                 {"Shadowsocks in h2mux", Through(*h2mux.client, origin)}});
}

}  // namespace kestrune::bench
