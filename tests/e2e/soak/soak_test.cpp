// Two real cores carry checked traffic over every protocol while everything around them goes wrong.
// The client's TUN adapter takes the default route of a namespace of the test's own, which the
// cores and the test live in. It runs for a minute, or for the KESTRUNE_SOAK_SECONDS that
// `./dev soak` sets; KESTRUNE_SOAK_ONLY keeps the ways whose client settings hold its text.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/socket.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/dns/message.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/this_process.h"
#include "tests/support/core/api_client.h"
#include "tests/support/core/core_usage.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

using platform::RandomBelow;

struct Way {
  std::string listener;
  std::string proxy;
  uint16_t port = FreePort();
  // The rules send whatever is for these servers' port this way.
  uint16_t echo_port = FreePort();
  EchoServer tcp{Loopback(echo_port)};
  UdpEchoServer udp{Loopback(echo_port)};
  std::atomic<int> streams_completed = 0;
  std::atomic<int> datagrams_echoed = 0;
};

// What the server core sends carries this mark, so that its way to the targets behind the client's
// adapter passes the adapter by.
constexpr std::string_view kServerMark = "75";

// The namespace that the calling thread's sockets belong to.
ino_t NetworkNamespace() {
  struct stat status {};
  return stat("/proc/thread-self/ns/net", &status) == 0 ? status.st_ino : 0;
}

// Everything the test starts from here on, loops and cores alike, is in the client's namespace.
struct Namespaces {
  Namespaces() {
    pair.EnterClient();
    // The loops start with the first task, in the namespace of the thread that starts them, and
    // stay there: loops that another test of this process started connect nowhere in this one.
    TaskGroup first;
    ino_t loops = 0;
    first.Spawn([&] { loops = NetworkNamespace(); });
    first.Wait();
    if (loops != NetworkNamespace()) {
      throw std::runtime_error("the loops started outside the test's namespace: run it alone");
    }
    pair.InClient({"ip", "rule", "add", "fwmark", std::string(kServerMark), "lookup", "main",
                   "priority", "100"});
  }

  // The rules, routes and adapters of the namespace, but for the link-local addresses, which each
  // adapter makes anew.
  std::string Routing() const {
    const std::string all = pair.InClient({"ip", "rule", "show"}) +
                            pair.InClient({"ip", "route", "show", "table", "all"}) +
                            pair.InClient({"ip", "-br", "link", "show"});
    std::string routing;
    for (const std::string_view line : Split(all, "\n")) {
      if (!Contains(line, "fe80:")) routing += fmt::format("{}\n", line);
    }
    return routing;
  }

  NamespacePair pair{"soak"};
};

// Echo servers that only the client's adapter leads to, in the server's namespace.
struct TunWay {
  explicit TunWay(const NamespacePair& pair) {
    std::thread([&] {
      pair.EnterServer();
      tcp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
      udp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
    }).join();
  }
  std::optional<EchoServer> tcp;
  std::optional<UdpEchoServer> udp;
  std::atomic<int> streams_completed = 0;
  std::atomic<int> datagrams_echoed = 0;
};

class Soak : public testing::Test {
 protected:
  Soak() {
    const std::string tls = issued_.ListenerKeys();
    const std::string pinned = "tls: true, " + issued_.Pinned();
    const std::string ss = "cipher: aes-128-gcm, password: p";
    const std::string ss2022 =
        "cipher: 2022-blake3-aes-128-gcm, password: " + Base64Encode(Bytes(16));
    const Bytes key = PatternBytes(32);

    Add("type: shadowsocks, " + ss, "type: ss, " + ss);
    Add("type: shadowsocks, " + ss2022, "type: ss, udp-over-tcp: true, " + ss2022);
    for (const std::string mux : {"smux", "yamux", "h2mux"}) {
      Add("type: shadowsocks, " + ss,
          "type: ss, smux: {enabled: true, protocol: " + mux + "}, " + ss);
    }
    Add("type: trojan, users: [{password: p}], " + tls, "type: trojan, password: p, " + pinned);
    Add("type: trojan, users: [{password: p}], grpc-service-name: g, " + tls,
        "type: trojan, password: p, network: grpc, grpc-opts: {grpc-service-name: g}, " + pinned);
    Add("type: vmess, users: [{uuid: u}]", "type: vmess, uuid: u, alterId: 0, cipher: auto");
    Add("type: vmess, users: [{uuid: u}], ws-path: /w, " + tls,
        "type: vmess, uuid: u, alterId: 0, cipher: none, network: ws, ws-opts: {path: /w}, "
        "client-fingerprint: firefox, " +
            pinned);
    Add(fmt::format("type: vless, users: [{{uuid: u, flow: xtls-rprx-vision}}], reality-config: "
                    "{{dest: '{}', private-key: '{}', short-id: [ab], server-names: [localhost]}}",
                    real_site_.addr(), Base64Encode(key, Base64::kRawUrl)),
        fmt::format(
            "type: vless, uuid: u, flow: xtls-rprx-vision, tls: true, servername: localhost, "
            "client-fingerprint: chrome, reality-opts: {{public-key: '{}', short-id: ab}}",
            Base64Encode(crypto::X25519PublicKey(key), Base64::kRawUrl)));
    Add("type: mixed", "type: socks5");

    // The fronts that pass for a visit to a real site.
    const std::string site_pin = fmt::format("fingerprint: '{}'", authority_.pin());
    const std::string site = fmt::format("'localhost:{}'", real_site_.addr().port);
    Add("type: shadowsocks, udp: false, shadow-tls: {enable: true, version: 3, users: [{name: "
        "alice, password: pw}], handshake: {dest: " +
            site + "}}, " + ss,
        "type: ss, udp-over-tcp: true, client-fingerprint: chrome, plugin: shadow-tls, "
        "plugin-opts: {host: localhost, password: pw, version: 3, " +
            site_pin + "}, " + ss);
    Add("type: trojan, users: [{password: p}], res-tls: {enable: true, dest: " + site +
            ", password: pw}",
        "type: trojan, password: p, sni: localhost, client-fingerprint: ios, "
        "restls-opts: {password: pw, version-hint: TLS13}, " +
            site_pin);
    Add("type: trojan, users: [{password: p}], jls-config: {enable: true, users: [{username: "
        "alice, password: pw}], dest: " +
            site + "}",
        "type: trojan, password: p, sni: localhost, client-fingerprint: chrome, "
        "jls-opts: {username: alice, password: pw}");
    Add("type: anytls, users: {alice: p}, " + tls,
        fmt::format("type: anytls, password: p, fingerprint: '{}'", issued_.pin));
    Add("type: snell, psk: s3cret, udp: true, version: 4", "type: snell, psk: s3cret, version: 4");
    Add("type: vless, users: [{uuid: u}], xhttp-config: {path: /x, mode: stream-up}, " + tls,
        "type: vless, uuid: u, network: xhttp, xhttp-opts: {path: /x, mode: stream-up}, " + pinned);
    Add("type: vless, users: [{uuid: u}], xhttp-config: {path: /p, mode: packet-up}, " + tls,
        "type: vless, uuid: u, network: xhttp, xhttp-opts: {path: /p, mode: packet-up}, " + pinned);
    Add("type: trusttunnel, users: [{username: alice, password: p}], " + tls,
        fmt::format("type: trusttunnel, username: alice, password: p, fingerprint: '{}'",
                    issued_.pin));

    // Over QUIC. A client hears that its server was killed only when it next sends, and one that
    // just waits for an answer sends nothing until its idle timeout, which is no shorter than the
    // patience of a conversation: so each of them asks now and then, TUIC's and Hysteria 2's of
    // their own accord.
    const std::string fingerprint = issued_.Pinned();
    const std::string uuid = "8f2b4c1e-2d3a-4b5c-9d6e-7f8091a2b3c4";
    Add("type: tuic, users: {" + uuid + ": p}, " + tls,
        "type: tuic, uuid: " + uuid + ", password: p, " + fingerprint);
    Add("type: hysteria2, users: {alice: p}, " + tls,
        "type: hysteria2, password: p, " + fingerprint);
    Add("type: trusttunnel, network: [udp], users: [{username: alice, password: p}], " + tls,
        "type: trusttunnel, quic: true, health-check: true, username: alice, password: p, " +
            fingerprint);
    // A proved client never meets the site behind the server.
    Add("type: shadowquic, jls-upstream: {addr: 'localhost:1'}, users: [{username: alice, "
        "password: p}]",
        "type: shadowquic, username: alice, password: p, sni: localhost, "
        "keep-alive-interval: 10000");

    // The carriers with sessions of their own, which outlast a connection.
    Add("type: sudoku, key: sesame, http-mask-mode: stream",
        "type: sudoku, key: sesame, http-mask-mode: stream");
    for (const std::string transport : {"TCP", "UDP"}) {
      Add("type: mieru, transport: " + transport + ", users: {alice: secret}",
          "type: mieru, transport: " + transport + ", username: alice, password: secret");
    }
    Add("type: vmess, users: [{uuid: u}], mkcp-config: {enable: true}",
        "type: vmess, uuid: u, alterId: 0, cipher: auto, network: kcp");
    Add("type: vmess, users: [{uuid: u}], mekya-config: {enable: true}, " + tls,
        "type: vmess, uuid: u, alterId: 0, cipher: auto, network: mekya, " + pinned);
    Add("type: shadowsocks, kcp-tun: {enable: true, key: k, smuxver: 2}, " + ss,
        "type: ss, plugin: kcptun, plugin-opts: {key: k, smuxver: 2, conn: 2}, " + ss);
    Subscribe();
  }

  void Add(std::string listener, std::string proxy) {
    const char* only = std::getenv("KESTRUNE_SOAK_ONLY");
    if (only != nullptr && !Contains(proxy, only)) return;
    ways_.emplace_back(new Way{std::move(listener), std::move(proxy)});
  }

  std::string ServerSettings() const {
    std::string text =
        server_api_.Settings() + fmt::format(
                                     "routing-mark: {}\nhosts: {{localhost: 127.0.0.1}}\n"
                                     "rules: ['MATCH,DIRECT']\nlisteners:\n",
                                     kServerMark);
    for (const auto& way : ways_) {
      text += fmt::format("- {{name: '{0}', listen: 127.0.0.1, port: {0}, {1}}}\n", way->port,
                          way->listener);
    }
    return text;
  }

  std::string ClientSettings(bool tun = true) const {
    std::string proxies;
    std::string rules;
    for (const auto& way : ways_) {
      proxies += fmt::format("- {{name: '{0}', server: 127.0.0.1, port: {0}, udp: true, {1}}}\n",
                             way->port, way->proxy);
      rules += fmt::format("- DST-PORT,{},{}\n", way->echo_port, way->port);
    }
    // What comes through the adapter takes the group, and so do the resolver's questions and the
    // subscription's download.
    return fmt::format(
        "{}find-process-mode: always\nproxies:\n{}rules:\n{}- DST-PORT,{},provided\n"
        "- MATCH,choice\n"
        "proxy-groups: [{{name: choice, type: select, include-all-proxies: true}}, "
        "{{name: provided, type: select, use: [sub]}}]\n"
        "proxy-providers: {{sub: {{type: http, url: '{}', interval: 3600, path: sub.yaml}}}}\n"
        "dns: {{enable: true, listen: '127.0.0.1:{}', nameserver: ['udp://{}#choice']}}\n"
        "tun: {{enable: {}, stack: {}, auto-route: true, auto-detect-interface: true, "
        "inet6-address: []}}\n",
        client_api_.Settings(), proxies, rules, provided_echo_.port(), subscription_.Url("/sub"),
        dns_port_, upstream_.addr(), tun, stack_);
  }

  // The subscription's next list: one proxy of a way, under a name of its own.
  void Subscribe() {
    const Way& way = *ways_[RandomBelow(ways_.size())];
    const std::lock_guard lock(subscription_mutex_);
    subscription_text_ =
        fmt::format("proxies: [{{name: 'sub-{}', server: 127.0.0.1, port: {}, udp: true, {}}}]\n",
                    ++subscriptions_, way.port, way.proxy);
  }

  // The address that the upstream gives for the name of `number`.
  static IpAddr AddressOf(uint32_t number) {
    return IpAddr::V4(10, uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number));
  }

  static void AnswerName(PacketStream& socket, const Packet& query) {
    const Result<dns::Message> asked = dns::Message::Parse(query.data);
    if (!asked || !asked->question()) return;
    dns::Message reply = asked->Reply();
    const std::string host = asked->question()->Host();
    if (host.starts_with('n') && host.ends_with(kNames) && asked->question()->type == dns::kTypeA) {
      const Result<uint32_t> number =
          ParseInt<uint32_t>(std::string_view(host).substr(1, host.size() - 1 - kNames.size()));
      if (number) reply.AddAddress(AddressOf(*number), 1);
    }
    if (const Result<Bytes> wire = reply.Pack()) (void)socket.WriteTo(*wire, query.addr);
  }

  // Whether the client's resolver answered a name that no cache holds, through the group. An
  // answer that it failed is allowed; a wrong answer, or silence, is not.
  bool Resolve() {
    const auto number = uint32_t(RandomBelow(1 << 24));
    const std::string name = fmt::format("n{}{}", number, kNames);
    const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
    const dns::Message query = Must(dns::Message::Query(name, dns::kTypeA));
    (void)socket->WriteTo(Must(query.Pack()), Loopback(dns_port_));
    socket->SetReadDeadline(After(kPatience));
    Result<Packet> reply = socket->ReadPacket();
    // A late echo to an earlier holder of this port through the mixed port reaches whoever holds
    // it now; the resolver's answers come from its own address.
    while (reply && reply->addr != NetAddr(Loopback(dns_port_))) {
      fmt::print("port {} got {} bytes from {}, no answer\n", socket->LocalAddr().port(),
                 reply->data.size(), reply->addr);
      reply = socket->ReadPacket();
    }
    EXPECT_TRUE(reply) << "the resolver gave no answer for " << name;
    if (!reply) return false;
    const Result<dns::Message> answer = dns::Message::Parse(reply->data);
    EXPECT_TRUE(answer && answer->id() == query.id() && answer->question() &&
                answer->question()->Host() == name)
        << "the resolver answered another question than " << name;
    if (!answer || answer->rcode() != dns::Rcode::kSuccess) return false;
    EXPECT_EQ(answer->Addresses(), std::vector<IpAddr>{AddressOf(number)}) << name;
    return !HasFailure();
  }

  // How long a kcptun session may go on after its peer's last word, which the protocol fixes: a
  // keep-alive tick every 30 s from the session's start ends it when nothing came since the tick
  // before, so a word heard just after a tick is judged only at the next but one.
  static constexpr Duration kKcptunSilence = 2 * 30s;
  // A kcptun client hears that its server was killed only when its session ends so: a conversation
  // under way at a kill, through the way itself or the group, waits that long on top of the time it
  // had taken until then.
  static constexpr Duration kConversationPatience = kPatience + kKcptunSilence;

  // Whether the whole echo came. Breaking off is allowed; a wrong byte or a hang is not.
  bool Converse(const StreamPtr& conn, std::string_view way) {
    enum Manner { kPolite, kHalfClosing, kStalling, kResetting, kManners };
    const auto manner = RandomBelow(kManners);
    const Bytes sent = PatternBytes(1 + RandomBelow(1 << RandomBelow(21)), platform::FastRandom());
    conn->SetDeadline(After(kConversationPatience));
    TaskGroup writer;
    writer.Spawn([&] {
      if (conn->Write(sent) && manner == kHalfClosing) (void)conn->CloseWrite();
    });
    if (manner == kStalling) Sleep(200ms);

    ByteView expected = ByteView(sent).first(manner == kResetting ? sent.size() / 2 : sent.size());
    for (Buffer room(65536); !expected.empty();) {
      const auto count = conn->Read(room.span().first(std::min(room.size(), expected.size())));
      EXPECT_FALSE(!count && count.error().IsTimeout())
          << way << ChainOf(*conn) << " hangs in manner " << manner << ", "
          << sent.size() - expected.size() << " of " << sent.size()
          << " bytes back; the tasks that are nearly as old:\nclient\n"
          << SitesText(client_api_, kPatience / 2) << "server\n"
          << SitesText(server_api_, kPatience / 2);
      if (!count) break;
      EXPECT_TRUE(AsText(room.view().first(*count)) == AsText(expected.first(*count)))
          << way << ChainOf(*conn) << " gives a wrong byte in manner " << manner << ", "
          << sent.size() - expected.size() << " of " << sent.size() << " bytes back before";
      expected = expected.subspan(*count);
    }
    manner == kResetting ? FindUpstream<SocketStream>(*conn)->Abort() : conn->Close();
    writer.Wait();
    return expected.empty();
  }

  // The way that the client took for a conversation, as its list of connections says.
  std::string ChainOf(const Stream& conn) const {
    const std::string port = std::to_string(conn.LocalAddr().port());
    const Value open = client_api_.Json("/connections");
    for (const Value& listed : open["connections"].AsList()) {
      if (listed["metadata"]["sourcePort"] == port) return " (" + ToJson(listed["chains"]) + ")";
    }
    return " (no longer listed)";
  }

  bool EchoDatagram(uint16_t proxy_port, const AddrPort& echo) {
    const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
    const Bytes sent = Sent(*socket);
    (void)socket->WriteTo(Must(socks5::EncodeUDPPacket(echo, sent)), Loopback(proxy_port));
    socket->SetReadDeadline(After(2s));
    for (;;) {
      Result<Packet> reply = socket->ReadPacket();
      // A late reply to an earlier holder of this port may also come from another server.
      if (!reply || socks5::DecodeUDPPacket(reply->data) != NetAddr(echo)) return false;
      if (IsEcho(*socket, sent, reply->data, "the mixed port")) return true;
      if (HasFailure()) return false;
    }
  }

  bool EchoDatagram(const AddrPort& echo) {
    const PacketStreamPtr socket = Must(ListenUdp({IpAddr::AnyV4(), 0}));
    const Bytes sent = Sent(*socket);
    (void)socket->WriteTo(sent, echo);
    socket->SetReadDeadline(After(2s));
    for (;;) {
      const Result<Packet> reply = socket->ReadPacket();
      if (!reply) return false;
      // The cores share the namespace's ports with the test: a server that still speaks to a
      // client's socket of a conversation that has ended reaches whoever holds its port now. What
      // comes through the adapter comes from the echo's address.
      if (reply->addr != NetAddr(echo)) {
        fmt::print("port {} got {} bytes from {}, no echo\n", socket->LocalAddr().port(),
                   reply->data.size(), reply->addr);
        continue;
      }
      if (IsEcho(*socket, sent, reply->data, "tun with the " + stack_ + " stack")) return true;
      if (HasFailure()) return false;
    }
  }

  // A datagram to send from `socket`, remembered with its port for a while: an ephemeral port comes
  // round again, and with it a late reply to its earlier holder.
  Bytes Sent(const PacketStream& socket) {
    Bytes sent = PatternBytes(1 + RandomBelow(1400), platform::FastRandom());
    const uint16_t port = socket.LocalAddr().port();
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(sent_mutex_);
    // A reply comes within seconds or not at all, as every UDP session ends long before this. What
    // is kept stays bounded however long the soak runs.
    while (!sent_order_.empty() && now - sent_order_.front().at > kSentKept) {
      const SentDatagram& old = sent_order_.front();
      const auto [first, end] = sent_.equal_range(old.data);
      const auto same =
          std::find_if(first, end, [&](const auto& sender) { return sender.second == old.port; });
      if (same != end) sent_.erase(same);
      sent_order_.pop_front();
    }
    std::string data(AsText(sent));
    sent_.emplace(data, port);
    sent_order_.push_back({now, std::move(data), port});
    return sent;
  }

  // Whether `reply` is the echo of `sent`. A late echo of what this port sent before is no wrong
  // byte; anything else is.
  bool IsEcho(const PacketStream& socket, ByteView sent, ByteView reply, std::string_view way) {
    if (AsText(reply) == AsText(sent)) return true;
    const std::lock_guard lock(sent_mutex_);
    const auto [first, end] = sent_.equal_range(std::string(AsText(reply)));
    const uint16_t port = socket.LocalAddr().port();
    if (first == end) {
      ADD_FAILURE() << way << ": a datagram of " << reply.size() << " bytes that nobody sent "
                    << Likeness(sent, reply) << WayOf(port);
    } else if (std::none_of(first, end,
                            [&](const auto& sender) { return sender.second == port; })) {
      ADD_FAILURE() << way << ": port " << port << " got the echo of what port " << first->second
                    << " sent" << WayOf(port) << WayOf(first->second);
    }
    return false;
  }

  // How a wrong datagram differs from what was sent, and from the rest that were.
  std::string Likeness(ByteView sent, ByteView reply) const {
    const auto [at, _] = std::mismatch(sent.begin(), sent.end(), reply.begin(), reply.end());
    std::string text = fmt::format("(this port sent {} bytes, the same for the first {})",
                                   sent.size(), at - sent.begin());
    for (const auto& [other, port] : sent_) {
      if (other.size() >= 16 && Contains(AsText(reply), other)) {
        text += fmt::format(", holding what port {} sent", port);
      } else if (reply.size() >= 16 && Contains(other, AsText(reply))) {
        text += fmt::format(", a piece of what port {} sent", port);
      }
    }
    return text;
  }

  // The client's UDP connections from a port of the test's, each with its way.
  std::string WayOf(uint16_t port) const {
    std::string text;
    const Value open = client_api_.Json("/connections");
    for (const Value& conn : open["connections"].AsList()) {
      const Value& metadata = conn["metadata"];
      if (metadata["network"] != "udp" || metadata["sourcePort"] != std::to_string(port)) continue;
      text += fmt::format("\n  from port {}: {}", port, ToJson(conn));
    }
    return text;
  }

  void ThroughTun() {
    if (tun_.datagrams_echoed == 0 || RandomBelow(40) == 0) {
      tun_.datagrams_echoed += EchoDatagram(tun_.udp->addr());
    }
    // While the adapter is being replaced there may be no way through yet, but never a hang.
    const Result<StreamPtr> conn = ConnectTcp(Context().WithTimeout(5s), tun_.tcp->addr());
    if (conn && Converse(*conn, "tun with the " + stack_ + " stack")) ++tun_.streams_completed;
  }

  void KeepBusy(const Context& ctx, const RunningCore& client, uint16_t proxy_port) {
    while (Sleep(ctx, 10ms) && !HasFailure()) {
      if (RandomBelow(ways_.size() + 1) == 0) {
        ThroughTun();
        continue;
      }
      if (RandomBelow(ways_.size() + 1) == 0) {
        names_resolved_ += Resolve();
        continue;
      }
      if (RandomBelow(ways_.size() + 1) == 0) {
        const Result<StreamPtr> conn = client.Connect(provided_echo_.addr());
        if (!conn) return ADD_FAILURE() << "the subscription: " << conn.error().text();
        if (Converse(*conn, "the subscription")) ++provided_completed_;
        continue;
      }
      Way& way = *ways_[RandomBelow(ways_.size())];
      const bool chosen = RandomBelow(4) == 0;
      if (way.datagrams_echoed == 0 || RandomBelow(40) == 0) {
        way.datagrams_echoed += EchoDatagram(proxy_port, way.udp.addr());
      }
      // Views of their own: a literal beside a string would make the choice a temporary string.
      const std::string_view name = chosen ? std::string_view("the group") : way.proxy;
      const Result<StreamPtr> conn = client.Connect(chosen ? other_echo_.addr() : way.tcp.addr());
      if (!conn) return ADD_FAILURE() << name << ": " << conn.error().text();
      if (Converse(*conn, name) && !chosen) ++way.streams_completed;
    }
  }

  // Where a core's tasks that have run at least `age` were started, with their count.
  static std::map<std::string, int64_t> Sites(const ApiClient& api, Duration age = {}) {
    std::map<std::string, int64_t> sites;
    const Value figures = api.Json("/debug");
    for (const Value& site : figures["task-sites"].AsList()) {
      if (std::chrono::seconds(site["oldest"].AsInt()) >= age) {
        sites[site["site"].AsString()] = site["count"].AsInt();
      }
    }
    return sites;
  }

  static std::string SitesText(const ApiClient& api, Duration age) {
    std::string text;
    for (const auto& [site, count] : Sites(api, age)) text += fmt::format("  {} {}\n", count, site);
    return text;
  }

  const Namespaces namespaces_;
  TunWay tun_{namespaces_.pair};
  const std::string stack_ = RandomBelow(2) == 0 ? "system" : "gvisor";
  const TestAuthority authority_;
  const TestCertificate issued_ = authority_.Issue();
  const HttpServer real_site_{EchoBody, authority_.ServerConfig()};
  const EchoServer other_echo_;
  // The upstream of the client's resolver, which answers names under this.
  static constexpr std::string_view kNames = ".soak.example.com";
  const UdpServer upstream_{AnswerName};
  const uint16_t dns_port_ = FreePort();
  std::atomic<int> names_resolved_ = 0;
  // The subscription of the client's provider, which each update of it finds changed.
  std::mutex subscription_mutex_;
  std::string subscription_text_;
  int subscriptions_ = 0;
  const HttpServer subscription_{[this](http::Exchange& exchange) {
    std::string text;
    {
      const std::lock_guard lock(subscription_mutex_);
      text = subscription_text_;
    }
    (void)exchange.Respond({}, text);
  }};
  const EchoServer provided_echo_;
  std::atomic<int> provided_completed_ = 0;
  std::atomic<int> subscription_updates_ = 0;
  const ApiClient server_api_;
  const ApiClient client_api_;
  std::vector<std::unique_ptr<Way>> ways_;
  std::mutex sent_mutex_;
  // The datagrams sent in the last kSentKept, each with its port, and the order they went in.
  struct SentDatagram {
    std::chrono::steady_clock::time_point at;
    std::string data;
    uint16_t port;
  };
  static constexpr std::chrono::minutes kSentKept{5};
  std::unordered_multimap<std::string, uint16_t> sent_;
  std::deque<SentDatagram> sent_order_;
};

TEST_F(Soak, NoByteIsWrongNothingHangsAndNothingIsLeftBehind) {
  const char* asked = std::getenv("KESTRUNE_SOAK_SECONDS");
  const std::chrono::seconds length(asked != nullptr ? Must(ParseInt(asked)) : 60);
  const std::string routing_before = namespaces_.Routing();
  std::optional<RunningCore> server(ServerSettings());
  RunningCore client(ClientSettings());
  ASSERT_TRUE(client.WaitForLog("Tun adapter listening at")) << client.Log();
  const std::string routing_with_tun = namespaces_.Routing();
  const Usage server_before = UsageOf(*server, server_api_);
  const Usage client_before = UsageOf(client, client_api_);
  fmt::print("at the start, with the {} stack:\n  client {}\n  server {}\n", stack_,
             SizeOf(client_api_), SizeOf(server_api_));

  TaskGroup traffic(Context().WithTimeout(length));
  for (int i = 0; i < 12; ++i) {
    traffic.Spawn([&, port = client.port()] { KeepBusy(traffic.context(), client, port); },
                  Placement::kNextLoop);
  }
  // The traffic uses what this body holds, also when a failed call throws out of it.
  const ScopeExit end_traffic([&] { traffic.Close(); });
  // The last server gets half of the time, so that it has something to leak.
  const TimePoint last_kill = After(length / 2);
  TaskGroup updates;
  std::atomic<bool> updating = false;
  const ScopeExit end_updates([&] { updates.Close(); });
  const TimePoint start = Now();
  TimePoint next_report = start + 5min;
  const auto report = [&] {
    constexpr size_t kSitesShown = 6;
    fmt::print("after {} min:\n  client {}\n  server {}\n",
               std::chrono::duration_cast<std::chrono::minutes>(Now() - start).count(),
               SizeOf(client_api_, kSitesShown), SizeOf(server_api_, kSitesShown));
    std::fflush(stdout);
  };
  for (int round = 1; Sleep(traffic.context(), 250ms) && !HasFailure(); ++round) {
    if (Now() >= next_report) {
      report();
      next_report += 5min;
    }
    const std::string member = std::to_string(ways_[RandomBelow(ways_.size())]->port);
    client.Call("changeProxy", ValueMap{{"group-name", "choice"}, {"proxy-name", member}});
    // The switch of TUN mode, off now and on again at the next reload.
    if (round % 40 == 18) {
      EXPECT_EQ(client.Reload(ClientSettings(false)), "");
    }
    if (round % 4 == 0) {
      EXPECT_EQ(client.Reload(ClientSettings()) + server->Reload(ServerSettings()), "");
    }
    // As the app updates a subscription, while everything else goes on.
    if (round % 20 == 10 && !updating.exchange(true)) {
      Subscribe();
      updates.Spawn([&] {
        const std::string refusal = client.Call("updateExternalProvider", "sub").AsString();
        // The download takes the group, whose choice may be a way to a server just killed.
        if (refusal.empty()) ++subscription_updates_;
        updating = false;
      });
    }
    if (round % 15 == 0 && Now() < last_kill) {
      kill(server->pid(), SIGKILL);
      EXPECT_OK(server->WaitForExit());
      server.emplace(ServerSettings());
    }
  }
  // The sizes as the traffic stops, before anything has been let go.
  report();
  traffic.Close();
  updates.Close();

  for (const auto& way : ways_) {
    EXPECT_GT(way->streams_completed, 0) << way->proxy;
    EXPECT_GT(way->datagrams_echoed, 0) << way->proxy;
  }
  EXPECT_GT(tun_.streams_completed, 0);
  EXPECT_GT(tun_.datagrams_echoed, 0);
  EXPECT_GT(names_resolved_, 0);
  EXPECT_GT(provided_completed_, 0);
  EXPECT_GT(subscription_updates_, 0);
  // Multiplexed sessions last as long as their adapters.
  ASSERT_EQ(client.Reload(ClientSettings()), "");
  ExpectBackAt(client_before, client, client_api_);
  // Nothing tells a kcptun server that its client has gone: it lets go of the session once its
  // keep-alive has gone unanswered.
  ExpectBackAt(server_before, *server, server_api_, kPatience + kKcptunSilence);
  EXPECT_EQ(namespaces_.Routing(), routing_with_tun);
  ASSERT_EQ(client.Reload(ClientSettings(false)), "");
  EXPECT_TRUE(WaitFor([&] { return namespaces_.Routing() == routing_before; }))
      << namespaces_.Routing() << "\nwas\n"
      << routing_before;
}

}  // namespace
}  // namespace kestrune::test
