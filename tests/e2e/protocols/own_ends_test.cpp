// Our clients against our servers, for what no other program here speaks.
#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"
#include "core/Corvane/transport/shadowquic/jls.h"
#include "core/Corvane/transport/trojan/trojan.h"
#include "core/runtime/socket.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/mlkem.h"
#include "core/wire/mux/smux.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/reordering_relay.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

// "CREDENTIAL" stands for a text that serves as a password, an id and a 2022 key alike.
struct Pairing {
  std::string_view name;
  std::string server;
  std::string client;
};

// The values of VLESS encryption for a server with an X25519 key and an ML-KEM-768 key, made from
// `seed`.
struct EncryptionValues {
  std::string client;
  std::string server;
};
EncryptionValues Encryption(std::string_view mode, std::string_view rtt, std::string_view lifetime,
                            uint8_t seed = 7) {
  const Bytes x25519(32, seed);
  const Bytes mlkem(64, seed);
  const crypto::Curve25519PublicKey x25519_public = crypto::X25519PublicKey(x25519);
  const std::string keys_out =
      Base64Encode(x25519_public, Base64::kRawUrl) + "." +
      Base64Encode(Must(crypto::MlKemKey::FromSeed(mlkem)).encapsulation_key(), Base64::kRawUrl);
  const std::string keys_in =
      Base64Encode(x25519, Base64::kRawUrl) + "." + Base64Encode(mlkem, Base64::kRawUrl);
  return {fmt::format("encryption: mlkem768x25519plus.{}.{}.{}", mode, rtt, keys_out),
          fmt::format("decryption: mlkem768x25519plus.{}.{}.{}", mode, lifetime, keys_in)};
}

std::vector<Pairing> Pairings() {
  const std::string ss = "cipher: 2022-blake3-aes-128-gcm, password: CREDENTIAL, ";
  const std::string ss_server = "type: shadowsocks, " + ss;
  const std::string ss_client = "type: ss, " + ss;
  const std::string users =
      "users: [{username: alice, uuid: CREDENTIAL, password: CREDENTIAL, "
      "flow: xtls-rprx-vision}], ";
  const std::string vmess = "type: vmess, uuid: CREDENTIAL, alterId: 0, cipher: AUTO, ";
  const std::string vless = "type: vless, uuid: CREDENTIAL, tls: true, ";
  const std::string trojan = "type: trojan, password: CREDENTIAL, ";
  const std::string grpc = "network: grpc, grpc-opts: {grpc-service-name: g}";
  const std::string hy2_server = "type: hysteria2, TLS, users: {alice: CREDENTIAL}, ";
  const std::string hy2 = "type: hysteria2, password: CREDENTIAL, sni: localhost, ";
  const std::string salamander = "obfs: salamander, obfs-password: a-shared-secret";
  const std::string rates = "up: 40 Mbps, down: 40 Mbps";
  const std::string tt_server =
      "type: trusttunnel, TLS, users: [{username: alice, password: CREDENTIAL}], ";
  const std::string tt =
      "type: trusttunnel, username: alice, password: CREDENTIAL, sni: localhost, ";
  const std::string padding =
      "x-padding-obfs-mode: true, x-padding-placement: cookie, x-padding-key: pad, "
      "x-padding-method: tokenish";
  std::vector<Pairing> pairings = {
      {"ss2022", ss_server, ss_client},
      {"ss_other_spelling", "type: shadowsocks, cipher: AEAD_AES_256_CCM, password: CREDENTIAL",
       "type: ss, cipher: aes-256-ccm, password: CREDENTIAL, plugin: means-nothing"},
      // A proved client never meets the site, so an address that serves nothing will do.
      {"ss_jls_front",
       ss_server + "udp: false, jls-config: {enable: true, users: [{username: alice, password: "
                   "pw}], dest: '127.0.0.1:1'}",
       ss_client + "client-fingerprint: chrome, plugin: jls, plugin-opts: {host: localhost, "
                   "username: alice, password: pw}, udp-over-tcp: true"},
      {"ss_uot1", ss_server + "udp: false", ss_client + "udp-over-tcp: true"},
      {"ss_uot2", ss_server + "udp: false",
       ss_client + "udp-over-tcp: true, udp-over-tcp-version: 2"},
      {"ss_smux", ss_server + "udp: false", ss_client + "smux: {enabled: true, protocol: smux}"},
      {"ss_h2mux_only_tcp", ss_server, ss_client + "smux: {enabled: true, only-tcp: true}"},
      {"ss_kcptun", ss_server + "kcp-tun: {enable: true, key: CREDENTIAL, smuxver: 2}",
       ss_client + "plugin: kcptun, plugin-opts: {key: CREDENTIAL, smuxver: 2, conn: 2}"},
      {"vmess_xudp", "type: vmess, " + users,
       vmess + "packet-encoding: xudp, authenticated-length: true"},
      {"vmess_packet_addr", "type: vmess, " + users, vmess + "packet-addr: true"},
      {"vmess_clear_grpc", "type: vmess, grpc-service-name: g, " + users, vmess + grpc},
      {"vmess_early_data", "type: vmess, ws-path: /, " + users,
       vmess + "network: ws, ws-opts: {path: '/?ed=64'}"},
      {"vmess_mekya",
       "type: vmess, TLS, mekya-config: {enable: true, max-write-duration-ms: 500}, " + users,
       vmess + "tls: true, network: mekya, "
               "mekya-opts: {polling-interval-initial: 20, max-write-delay: 2, h2-pool-size: 2}"},
      {"vmess_mekya_http1",
       "type: vmess, TLS, mekya-config: {enable: true, max-simultaneous-write-connection: 4, "
       "kcp: {seed: s, header: wechat-video}}, " +
           users,
       vmess + "tls: true, alpn: [http/1.1], network: mekya, mekya-opts: {max-write-delay: 2, "
               "max-request-size: 4000, kcp: {seed: s, header: wechat-video}}"},
      {"vless_packet_addr", "type: vless, TLS, " + users, vless + "packet-encoding: packetaddr"},
      {"vless_vision", "type: vless, TLS, " + users, vless + "flow: xtls-rprx-vision-udp443"},
      {"vless_padded_yamux", "type: vless, TLS, mux-option: {padding: true}, " + users,
       vless + "smux: {enabled: true, protocol: yamux, padding: true}"},
      {"vless_upgrade_fast_open", "type: vless, TLS, ws-path: /, grpc-service-name: g, " + users,
       vless +
           "network: ws, ws-opts: {v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: true}"},
      {"vless_xhttp_packet_up", "type: vless, TLS, xhttp-config: {path: /x}, " + users,
       vless + "network: xhttp, xhttp-opts: {path: /x, sc-min-posts-interval-ms: 1}"},
      {"vless_xhttp_stream_up",
       "type: vless, TLS, xhttp-config: {path: /x, mode: stream-up}, " + users,
       vless + "network: xhttp, xhttp-opts: {path: /x, mode: stream-up}"},
      {"vless_xhttp_stream_one",
       "type: vless, TLS, ws-path: /ws, xhttp-config: {mode: auto}, " + users,
       vless + "network: xhttp, xhttp-opts: {mode: stream-one}"},
      {"vless_xhttp_padding_in_a_cookie",
       "type: vless, TLS, xhttp-config: {path: /x, " + padding + "}, " + users,
       vless + "network: xhttp, xhttp-opts: {path: /x, mode: stream-up, " + padding + "}"},
      {"vless_xhttp_shared_transports", "type: vless, TLS, xhttp-config: {path: /x}, " + users,
       vless + "network: xhttp, xhttp-opts: {path: /x, sc-min-posts-interval-ms: 1, "
               "reuse-settings: {max-connections: 2, h-max-request-times: 2-3}}"},
      {"vless_xhttp_http1_packet_up", "type: vless, TLS, xhttp-config: {path: /x}, " + users,
       vless + "alpn: [http/1.1], network: xhttp, xhttp-opts: {path: /x}"},
      {"vless_xhttp_http1_stream_up",
       "type: vless, TLS, xhttp-config: {path: /x, mode: stream-up}, " + users,
       vless + "alpn: [http/1.1], network: xhttp, xhttp-opts: {path: /x, mode: stream-up}"},
      {"vless_xhttp_http1_stream_one", "type: vless, TLS, xhttp-config: {mode: auto}, " + users,
       vless + "alpn: [http/1.1], network: xhttp, xhttp-opts: {mode: stream-one}"},
      {"trojan_grpc", "type: trojan, TLS, grpc-service-name: g, " + users, trojan + grpc},
      {"trojan_ss", "type: trojan, TLS, ss-option: {enabled: true, password: p}, " + users,
       trojan + "ss-opts: {enabled: true, password: p}"},
      {"anytls", "type: anytls, TLS, users: {alice: CREDENTIAL}",
       "type: anytls, password: CREDENTIAL, min-idle-session: 1"},
      // The server's own scheme reaches the client with its first session.
      {"anytls_pushed_scheme",
       R"(type: anytls, TLS, users: {alice: CREDENTIAL}, padding-scheme: "stop=4\n0=5-5\n1=50-60,c,70-80\n3=9-9")",
       "type: anytls, password: CREDENTIAL, disable-reuse: true"},
      {"hysteria2_bbr", hy2_server + "cwnd: 16", hy2 + "cwnd: 16"},
      {"hysteria2_brutal", hy2_server + rates, hy2 + rates},
      {"hysteria2_salamander", hy2_server + salamander, hy2 + salamander},
      {"trusttunnel_h2", tt_server + "network: [tcp]", tt + "health-check: true"},
      {"trusttunnel_h3", tt_server + "network: [UDP]", tt + "quic: true, cwnd: 16"},
      {"trusttunnel_both_pooled", tt_server + "network: [tcp, udp]",
       tt + "quic: true, max-connections: 0, max-streams: 1"},
  };
  // VLESS encryption stands in for TLS.
  struct Encrypted {
    std::string_view name, mode, rtt, lifetime, flow;
  };
  for (const Encrypted& e : {
           Encrypted{"vless_encryption_native", "native", "1rtt", "0s", ""},
           Encrypted{"vless_encryption_xorpub_early", "xorpub", "0rtt", "300-600s", ""},
           Encrypted{"vless_encryption_random_vision", "random", "0rtt", "600s",
                     ", flow: xtls-rprx-vision"},
       }) {
    const EncryptionValues values = Encryption(e.mode, e.rtt, e.lifetime);
    pairings.push_back({e.name, "type: vless, " + users + values.server,
                        "type: vless, uuid: CREDENTIAL, " + values.client + std::string(e.flow)});
  }
  // The methods that no other program here has.
  for (const std::string_view cipher :
       {"ascon128", "ascon128a", "aegis-128l", "aegis-256", "aes-128-gcm-siv", "aes-256-gcm-siv",
        "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "rabbit128-poly1305"}) {
    const std::string method = fmt::format("cipher: {}, password: CREDENTIAL", cipher);
    pairings.push_back({cipher, "type: shadowsocks, " + method, "type: ss, " + method});
  }
  return pairings;
}

class OwnEnds : public testing::TestWithParam<Pairing> {
 protected:
  static std::string With(std::string_view keys, uint8_t credential) {
    return ReplaceAll(keys, "CREDENTIAL", Base64Encode(Bytes(16, credential)));
  }
  ProxyPtr Client(uint8_t credential, std::optional<uint16_t> port = {}) const {
    return Must(NewProxy(
        port.value_or(inbound_.port()),
        fmt::format("udp: true, skip-cert-verify: true, {}", With(GetParam().client, credential))));
  }

  const LeakCheck leaks_;
  const NetAddr name_ = NetAddr::FromHost("example.com", 443);
  const NetAddr address_ = Must(NetAddr::Parse("[2001:db8::1]:53"));
  const EchoInbound inbound_{
      ReplaceAll(With(GetParam().server, 1), "TLS", LocalCertificate().server_keys)};
};
INSTANTIATE_TEST_SUITE_P(, OwnEnds, testing::ValuesIn(Pairings()),
                         [](const auto& info) { return ReplaceAll(info.param.name, "-", "_"); });

TEST_P(OwnEnds, CarryStreamsAndDatagramsAndSayWhoseTheyAre) {
  const ProxyPtr proxy = Client(1);
  const StreamPtr idle = Must(DialThrough(*proxy, name_));
  EXPECT_OK(CheckEcho(*idle, 2 << 20));
  EXPECT_OK(CheckUdp(*proxy, address_, 8000));
  EXPECT_TRUE(WaitFor([] { return Buffer::CountInUse() == 0; }));
  idle->Close();

  for (const Metadata& seen : inbound_.Seen()) {
    EXPECT_EQ(seen.Destination(), seen.network == NetWork::kTcp ? name_ : address_);
    EXPECT_EQ(seen.src_ip, IpAddr::LoopbackV4());
    EXPECT_EQ(seen.in_port, inbound_.port());
    EXPECT_EQ(seen.in_name, "in");
    // Shadowsocks and Snell know a user only from a front, or from an id that our client doesn't
    // send.
    const bool fronted = Contains(GetParam().server, "jls-config");
    const bool anonymous =
        seen.type == InboundType::kShadowSocks || seen.type == InboundType::kSnell;
    EXPECT_EQ(seen.in_user, anonymous && !fronted ? "" : "alice");
  }
}

TEST_P(OwnEnds, AWrongCredentialReachesNothing) {
  const ProxyPtr proxy = Client(2);
  if (const Result<PacketStreamPtr> packets = ListenThrough(*proxy, address_)) {
    (void)(*packets)->WriteTo(AsBytes("ping"), address_);
  }
  EXPECT_FALSE(CheckTcp(*proxy, name_, 1000));
  EXPECT_TRUE(inbound_.Seen().empty());
}

// What QUIC carries, through a path that loses, doubles and reorders datagrams each way: a stream
// of megabytes and datagrams arrive as they were sent, in good time.
class OwnEndsLossy : public OwnEnds {};
INSTANTIATE_TEST_SUITE_P(, OwnEndsLossy, testing::ValuesIn([] {
                           std::vector<Pairing> over_quic;
                           for (const Pairing& pairing : Pairings()) {
                             if (pairing.name == "trusttunnel_h3" ||
                                 pairing.name.starts_with("hysteria2")) {
                               over_quic.push_back(pairing);
                             }
                           }
                           return over_quic;
                         }()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(OwnEndsLossy, CarryStreamsAndDatagramsThroughALossyPath) {
  const ReorderingRelay relay(Loopback(inbound_.port()), {.loss = 5, .duplicate = 10});
  const ProxyPtr proxy = Client(1, relay.port());
  const TimePoint start = Now();
  EXPECT_OK(CheckTcp(*proxy, name_, 4 << 20));
  EXPECT_OK(CheckUdp(*proxy, address_, 1000));
  EXPECT_LT(Now() - start, 30s);
  EXPECT_GT(relay.held(), 10);
}

// Shadowsocks' datagrams through a path that loses, doubles and reorders them each way: those that
// come back come whole and from the target, most of them come, and where the method numbers its
// packets, each comes once.
TEST(ShadowsocksDatagrams, ComeWholeAndOnceThroughALossyPath) {
  struct Method {
    std::string_view cipher;
    bool numbered;
  };
  for (const Method& method : {Method{"2022-blake3-aes-128-gcm", true}, {"aes-128-gcm", false}}) {
    SCOPED_TRACE(method.cipher);
    const std::string keys =
        fmt::format("cipher: {}, password: {}", method.cipher, Base64Encode(Bytes(16, 1)));
    const EchoInbound inbound("type: shadowsocks, " + keys);
    const ReorderingRelay relay(Loopback(inbound.port()),
                                {.reorder = 20, .loss = 5, .duplicate = 10});
    const ProxyPtr proxy = Must(NewProxy(relay.port(), "type: ss, udp: true, " + keys));
    const NetAddr target = Must(NetAddr::Parse("[2001:db8::1]:53"));
    const PacketStreamPtr packets = Must(ListenThrough(*proxy, target));
    std::set<Bytes> sent;
    for (uint64_t i = 0; i < 200; ++i) sent.insert(PatternBytes(500, i));
    // Read while they go, so that the socket's buffer doesn't fill.
    std::set<Bytes> echoed;
    TaskGroup reader;
    reader.Spawn([&] {
      packets->SetReadDeadline(After(5s));
      while (const Result<Packet> echo = packets->ReadPacket()) {
        EXPECT_EQ(echo->addr, target);
        const Bytes payload = ToBytes(echo->data.view());
        EXPECT_TRUE(sent.contains(payload)) << "a datagram that was never sent";
        const bool first = echoed.insert(payload).second;
        EXPECT_TRUE(first || !method.numbered) << "a datagram came twice";
        packets->SetReadDeadline(After(1s));
      }
    });
    // Ten to a millisecond, which every socket on the way takes on a busy machine too.
    int written = 0;
    for (const Bytes& payload : sent) {
      ASSERT_OK(packets->WriteTo(payload, target));
      if (++written % 10 == 0) Sleep(1ms);
    }
    reader.Wait();
    EXPECT_GT(echoed.size(), 160u);
    EXPECT_GT(relay.held(), 10);
    packets->Close();
  }
}

// On a machine of several addresses, a client that asked one other than the one that the system
// would send from drops what comes from that one: a server at every address, as with allow-lan,
// answers from the one that was asked, here 127.0.0.2 where the system would send from 127.0.0.1.
TEST(ServersAtEveryAddress, AnswerFromTheOneThatWasAsked) {
  const LeakCheck leaks;
  const LocalCertificate tls;
  const std::vector<Pairing> servers = {
      // A method that authenticates nothing takes datagrams only from the server's address.
      {"shadowsocks", "type: shadowsocks, cipher: aes-128-cfb, password: pw",
       "type: ss, cipher: aes-128-cfb, password: pw"},
      {"mieru", "type: mieru, transport: UDP, users: {alice: pw}",
       "type: mieru, transport: UDP, username: alice, password: pw"},
      {"mkcp", "type: vmess, users: [{uuid: u}], mkcp-config: {enable: true}",
       "type: vmess, uuid: u, alterId: 0, cipher: auto, network: kcp"},
      // Streams alone, all over UDP.
      {"kcptun", "type: shadowsocks, cipher: aes-128-gcm, password: pw, kcp-tun: {enable: true}",
       "type: ss, cipher: aes-128-gcm, password: pw, plugin: kcptun"},
  };
  const NetAddr target = Must(NetAddr::Parse("[2001:db8::1]:53"));
  for (const Pairing& pairing : servers) {
    for (const char* everywhere : {"0.0.0.0", "::"}) {
      SCOPED_TRACE(fmt::format("{} at {}", pairing.name, everywhere));
      const EchoInbound inbound(ReplaceAll(pairing.server, "TLS", tls.server_keys), everywhere,
                                FreePort());
      const ProxyPtr proxy = Must(NewProxy(
          inbound.port(), "udp: true, skip-cert-verify: true, " + pairing.client, "127.0.0.2"));
      EXPECT_OK(pairing.name == "kcptun" ? CheckTcp(*proxy, NetAddr::FromHost("a.test", 80), 1000)
                                         : CheckUdp(*proxy, target));
    }
  }
}

// The same for a QUIC server, whose clients' sockets are connected to the address that they asked
// and hear no other: the handshake comes through only from there.
TEST(ServersAtEveryAddress, FinishTheQuicHandshakeFromTheOneThatWasAsked) {
  const LeakCheck leaks;
  const LocalCertificate tls;
  tls::ClientConfig client = tls.authority.ClientConfig("localhost");
  client.alpn = {"h3"};
  const shadowquic::JlsUser alice{"alice", "pw"};
  const struct {
    std::string_view name;
    std::string server;
    tls::ClientConfig client;
    std::string_view salamander = {};  // the password of the obfuscation that each datagram has
  } servers[] = {
      {"tuic", "type: tuic, TLS, users: {00000000-0000-0000-0000-000000000001: pw}", client},
      {"hysteria2", "type: hysteria2, TLS, users: {alice: pw}", client},
      {"hysteria2 salamander",
       "type: hysteria2, TLS, users: {alice: pw}, obfs: salamander, obfs-password: salt", client,
       "salt"},
      {"trusttunnel",
       "type: trusttunnel, TLS, network: [udp], users: [{username: alice, password: pw}]", client},
      {"shadowquic",
       "type: shadowquic, jls-upstream: {addr: '127.0.0.1:1'}, users: [{username: alice, "
       "password: pw}]",
       shadowquic::WithClientJls(client, alice, std::make_shared<shadowquic::JlsVerdict>())},
  };
  for (const auto& [name, server, client_tls, salamander] : servers) {
    for (const char* everywhere : {"0.0.0.0", "::"}) {
      SCOPED_TRACE(fmt::format("{} at {}", name, everywhere));
      const EchoInbound inbound(ReplaceAll(server, "TLS", tls.server_keys), everywhere, FreePort());
      const AddrPort asked{IpAddr::V4(127, 0, 0, 2), inbound.port()};
      PacketStreamPtr socket = Must(ListenUdpConnected(asked));
      if (!salamander.empty()) {
        socket = std::make_shared<hysteria::ObfsPacketStream>(
            socket, std::make_shared<hysteria::SalamanderObfuscator>(ToBytes(AsBytes(salamander))));
      }
      const Result<quic::ConnectionPtr> connection =
          quic::Dial(Context().WithTimeout(std::chrono::seconds(5)), socket, asked, client_tls, {});
      EXPECT_OK(connection);
      if (connection) (*connection)->CloseWithError(0, "");
    }
  }
}

// The downloads go to an address of their own, here a front that passes them on as a site's
// distributor would, and the server joins each to its upload by the session's id.
TEST(VlessXhttp, DownloadsTakeTheAddressOfTheirSettings) {
  const LeakCheck leaks;
  const LocalCertificate tls;
  const EchoInbound inbound("type: vless, users: [{uuid: u}], xhttp-config: {path: /x}, " +
                            tls.server_keys);
  const TcpServer front(
      [&](const StreamPtr& conn) {
        const StreamPtr server = Must(ConnectTcp({}, Loopback(inbound.port())));
        Relay(*conn, *server);
      },
      AddrPort{IpAddr::V4(127, 0, 0, 2), 0});
  int fronted = 0;
  for (const std::string_view alpn : {"h2", "http/1.1"}) {
    for (const std::string_view mode : {"stream-up", "packet-up"}) {
      SCOPED_TRACE(fmt::format("{} {}", mode, alpn));
      const auto keys = [&](uint16_t download_port) {
        return fmt::format(
            "type: vless, uuid: u, tls: true, skip-cert-verify: true, alpn: [{}], network: xhttp, "
            "xhttp-opts: {{path: /x, mode: {}, sc-min-posts-interval-ms: 1, download-settings: "
            "{{server: 127.0.0.2, port: {}, reuse-settings: {{max-connections: 1}}}}}}",
            alpn, mode, download_port);
      };
      const ProxyPtr proxy = Must(NewProxy(inbound.port(), keys(front.port())));
      const size_t seen = inbound.Seen().size();
      EXPECT_OK(CheckTcp(*proxy, Loopback(7), 1 << 20));
      EXPECT_EQ(inbound.Seen().size(), seen + 1);
      EXPECT_GT(front.accepted(), fronted);
      fronted = front.accepted();
      // Where nothing listens, no download starts, and no upload either.
      const ProxyPtr astray = Must(NewProxy(inbound.port(), keys(FreePort())));
      EXPECT_FALSE(CheckTcp(*astray, Loopback(7), 1000));
      EXPECT_EQ(inbound.Seen().size(), seen + 1);
    }
  }
}

TEST(VlessEncryption, AClientWithOtherKeysReachesNothing) {
  const EchoInbound inbound("type: vless, users: [{uuid: u}], " +
                            Encryption("random", "1rtt", "600s").server);
  const ProxyPtr proxy = Must(NewProxy(
      inbound.port(), "type: vless, uuid: u, " + Encryption("random", "1rtt", "", 8).client));
  EXPECT_FALSE(CheckTcp(*proxy, Loopback(7), 1000));
  EXPECT_TRUE(inbound.Seen().empty());
}

// Versions 1 and 2 carry no datagrams, so these stand apart from the pairings above.
TEST(Snell, EveryVersionCarriesStreamsAndFromThreeDatagrams) {
  const NetAddr name = NetAddr::FromHost("example.com", 443);
  const NetAddr address = Must(NetAddr::Parse("[2001:db8::1]:53"));
  for (const int version : {1, 2, 3, 4}) {
    SCOPED_TRACE(version);
    const EchoInbound inbound(
        fmt::format("type: snell, psk: s3cret, udp: true, version: {}", version));
    const bool udp = version >= 3;
    for (const bool reuse : {false, true}) {
      const ProxyPtr proxy = Must(NewProxy(
          inbound.port(), fmt::format("type: snell, psk: s3cret, version: {}, udp: {}, reuse: {}",
                                      version, udp, reuse)));
      for (int round = 0; round < 2; ++round) {
        const StreamPtr stream = Must(DialThrough(*proxy, name));
        EXPECT_OK(CheckEcho(*stream, 256 << 10));
        stream->Close();
      }
      if (udp) {
        EXPECT_OK(CheckUdp(*proxy, address, 8000));
      }
    }
    const ProxyPtr stranger = Must(
        NewProxy(inbound.port(), fmt::format("type: snell, psk: other, version: {}", version)));
    const size_t seen = inbound.Seen().size();
    EXPECT_FALSE(CheckTcp(*stranger, name, 1000));
    EXPECT_EQ(inbound.Seen().size(), seen);
  }
}

// A server that takes the connection and never answers its disguise's handshake: a dial for the
// pool, which every request of version 2 takes, gives up at its caller's deadline as one of its own
// does.
TEST(Snell, ADialForThePoolEndsAtItsCallersDeadline) {
  const TcpServer silent([](const StreamPtr& conn) {
    std::array<uint8_t, 4096> buffer;
    while (conn->Read(buffer)) {
    }
  });
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    const ProxyPtr proxy = Must(NewProxy(
        silent.port(), fmt::format("type: snell, psk: p, version: {}, obfs-opts: {{mode: "
                                   "shadow-tls, host: localhost, password: p, version: 2}}",
                                   version)));
    std::atomic<bool> ended = false;
    Result<ConnPtr> dialled = Fail("not yet");
    TaskGroup dialling;
    dialling.Spawn([&] {
      Metadata metadata{.network = NetWork::kTcp, .dst_port = 80, .host = "example.com"};
      dialled = proxy->DialContext(Context().WithTimeout(500ms), metadata);
      ended = true;
    });
    EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 5s));
    proxy->Close();  // ends a dial that would wait on
    dialling.Wait();
    EXPECT_FALSE(dialled);
  }
}

TEST(TrojanServer, ServesMultiplexedStreamsButNoSessionWithin) {
  const LeakCheck leaks;
  const EchoInbound inbound("type: trojan, allow-insecure: true, users: [{password: p}]");
  const StreamPtr conn = Must(ConnectTcp({}, Loopback(inbound.port())));
  ASSERT_OK(trojan::WriteHeader(*conn, trojan::Key("p"), {trojan::Command::kMux, Loopback()}));
  const mux::SessionPtr session = mux::NewSmuxClient(conn);

  const StreamPtr nested = Must(session->OpenStream());
  ASSERT_OK(nested->Write(Hex("7f 01 c0000201 0050")));
  EXPECT_TRUE(FailedWith(ReadU8(*nested), kErrEof));
  const StreamPtr stream = Must(session->OpenStream());
  ASSERT_OK(stream->Write(Hex("01 01 c0000201 0050")));
  EXPECT_OK(CheckEcho(*stream, 100'000));
}

TEST(TrojanServer, OpensNoNewMultiplexedStreamOnceClosed) {
  const LeakCheck leaks;
  auto inbound =
      std::make_unique<EchoInbound>("type: trojan, allow-insecure: true, users: [{password: p}]");
  const StreamPtr conn = Must(ConnectTcp({}, Loopback(inbound->port())));
  ASSERT_OK(trojan::WriteHeader(*conn, trojan::Key("p"), {trojan::Command::kMux, Loopback()}));
  const mux::SessionPtr session = mux::NewSmuxClient(conn);
  const StreamPtr under_way = Must(session->OpenStream());
  ASSERT_OK(under_way->Write(Hex("01 01 c0000201 0050")));
  ASSERT_OK(CheckEcho(*under_way, 1000));
  inbound.reset();
  const StreamPtr late = Must(session->OpenStream());
  // The refusal may come before the request has been written.
  (void)late->Write(Hex("01 01 c0000201 0050"));
  EXPECT_FALSE(CheckEcho(*late, 1000));
  EXPECT_OK(CheckEcho(*under_way, 100'000));
}

TEST(Hysteria2Server, NamesTheLaterOfTwoUsersWhoShareAPassword) {
  const LocalCertificate tls;
  const EchoInbound inbound("type: hysteria2, users: {alice: p, bob: p, carol: q}, " +
                            tls.server_keys);
  const ProxyPtr proxy =
      Must(NewProxy(inbound.port(), "type: hysteria2, password: p, skip-cert-verify: true"));
  EXPECT_OK(CheckTcp(*proxy, Loopback(7), 1000));
  ASSERT_EQ(inbound.Seen().size(), 1u);
  EXPECT_EQ(inbound.Seen()[0].in_user, "bob");
}

// A client over QUIC that waits for an answer sends nothing until its idle timeout, and so learns
// that its server has gone only if the server tells it.
TEST(QuicServers, TellTheirClientsWhenTheyClose) {
  const LocalCertificate tls;
  const std::string uuid = "8f2b4c1e-2d3a-4b5c-9d6e-7f8091a2b3c4";
  const Pairing pairings[] = {
      {"hysteria2", "type: hysteria2, users: {alice: p}, " + tls.server_keys,
       "type: hysteria2, password: p, " + tls.client_keys},
      {"trusttunnel",
       "type: trusttunnel, network: [udp], users: [{username: alice, password: p}], " +
           tls.server_keys,
       "type: trusttunnel, quic: true, username: alice, password: p, " + tls.client_keys},
      {"tuic", "type: tuic, users: {" + uuid + ": p}, " + tls.server_keys,
       "type: tuic, uuid: " + uuid + ", password: p, " + tls.client_keys},
      {"shadowquic",
       "type: shadowquic, jls-upstream: {addr: 'localhost:1'}, users: [{username: alice, "
       "password: p}]",
       "type: shadowquic, username: alice, password: p, sni: localhost"},
  };
  for (const auto& [name, server, client] : pairings) {
    auto inbound = std::make_unique<EchoInbound>(server);
    const ProxyPtr proxy = Must(NewProxy(inbound->port(), client));
    const StreamPtr stream = Must(DialThrough(*proxy, Loopback(7)));
    ASSERT_OK(CheckEcho(*stream, 1000)) << name;
    inbound.reset();
    stream->SetReadDeadline(After(5s));
    uint8_t byte;
    const Result<size_t> read = stream->Read({&byte, 1});
    ASSERT_FALSE(read) << name;
    EXPECT_FALSE(read.error().IsTimeout()) << name;
  }
}

// A reload that drops a user closes the listener and opens another on its port. A connection that
// the client keeps, and the sessions in it, must then open no new tunnel for the old user list,
// while the tunnels under way go on as plain ones do.
TEST(ClosedServers, OpenNoNewTunnelOverAConnectionThatTheClientKeeps) {
  const LeakCheck leaks;
  const LocalCertificate tls;
  struct Reloaded {
    std::string_view name;
    std::string server, client;
    // The server's users u and v, then v alone, and the client's key for its user's name.
    std::string_view both = "[{uuid: u}, {uuid: v}]", kept = "[{uuid: v}]", login = "uuid";
  };
  const Reloaded rows[] = {
      {"vless_grpc", "type: vless, grpc-service-name: g, " + tls.server_keys,
       "type: vless, tls: true, skip-cert-verify: true, network: grpc, "
       "grpc-opts: {grpc-service-name: g}"},
      {"vless_ws", "type: vless, ws-path: /w, " + tls.server_keys,
       "type: vless, tls: true, skip-cert-verify: true, network: ws, ws-opts: {path: /w}"},
      {"vless_xhttp_stream_one", "type: vless, xhttp-config: {path: /x}, " + tls.server_keys,
       "type: vless, tls: true, skip-cert-verify: true, network: xhttp, "
       "xhttp-opts: {path: /x, mode: stream-one}"},
      // Its later posts go to the new listener, over a new connection, while its download stays.
      {"vless_xhttp_packet_up", "type: vless, xhttp-config: {path: /x}, " + tls.server_keys,
       "type: vless, tls: true, skip-cert-verify: true, network: xhttp, "
       "xhttp-opts: {path: /x, sc-min-posts-interval-ms: 1}"},
      {"vless_smux", "type: vless, " + tls.server_keys,
       "type: vless, tls: true, skip-cert-verify: true, smux: {enabled: true, protocol: smux}"},
      {"vless_yamux", "type: vless, " + tls.server_keys,
       "type: vless, tls: true, skip-cert-verify: true, smux: {enabled: true, protocol: yamux}"},
      {"vless_h2mux", "type: vless, " + tls.server_keys,
       "type: vless, tls: true, skip-cert-verify: true, smux: {enabled: true, protocol: h2mux}"},
      // Its client lends a session to one stream at a time, and keeps the idle ones.
      {"anytls", "type: anytls, " + tls.server_keys, "type: anytls, skip-cert-verify: true",
       "{u: u, v: v}", "{v: v}", "password"},
  };
  for (const Reloaded& row : rows) {
    SCOPED_TRACE(row.name);
    auto inbound =
        std::make_unique<EchoInbound>(fmt::format("{}, users: {}", row.server, row.both));
    const uint16_t port = inbound->port();
    const ProxyPtr revoked = Must(NewProxy(port, fmt::format("{}, {}: u", row.client, row.login)));
    const ProxyPtr kept = Must(NewProxy(port, fmt::format("{}, {}: v", row.client, row.login)));
    const StreamPtr under_way = Must(DialThrough(*revoked, Loopback(7)));
    ASSERT_OK(CheckEcho(*under_way, 1000));
    // One that it has done with, which a client that pools its connections keeps for the next.
    ASSERT_OK(CheckTcp(*revoked, Loopback(7), 1000));
    ASSERT_OK(CheckTcp(*kept, Loopback(7), 1000));
    inbound.reset();
    const EchoInbound reloaded(fmt::format("{}, users: {}", row.server, row.kept), "127.0.0.1",
                               port);
    EXPECT_FALSE(CheckTcp(*revoked, Loopback(7), 1000));
    EXPECT_TRUE(reloaded.Seen().empty());
    EXPECT_OK(CheckEcho(*under_way, 100'000));
    under_way->Close();
    // The client of a user that the new list keeps takes its next tunnels to the new listener, once
    // it has read that the old one takes no more.
    EXPECT_TRUE(WaitFor([&] { return bool(CheckTcp(*kept, Loopback(7), 1000)); }));
    EXPECT_EQ(reloaded.Seen().size(), 1u);
  }
}

TEST(VmessClient, SendsNoDatagramToAnotherPeerThanItsRequests) {
  const EchoInbound inbound("type: vmess, users: [{uuid: u}]");
  const ProxyPtr proxy =
      Must(NewProxy(inbound.port(), "type: vmess, uuid: u, alterId: 0, cipher: auto"));
  EXPECT_EQ(ErrorText(Must(ListenThrough(*proxy, Loopback(1)))->WriteTo(AsBytes("x"), Loopback(2))),
            "udp packet dropped due to mismatched remote address");
}

}  // namespace
}  // namespace kestrune::test
