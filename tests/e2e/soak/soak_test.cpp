// Two real cores carry checked traffic over every protocol while everything around them goes wrong.
// It runs for a minute, or for the KESTRUNE_SOAK_SECONDS that `./dev soak` sets.
#include <signal.h>

#include "base/encoding.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/socket.h"
#include "core/wire/crypto/curve25519.h"
#include "platform/random.h"
#include "platform/this_process.h"
#include "tests/support/core/api_client.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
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

class Soak : public testing::Test {
 protected:
  Soak() {
    const std::string tls = fmt::format("certificate: {}, private-key: {}",
                                        Quote(issued_.certificate), Quote(issued_.private_key));
    const std::string pinned = fmt::format("tls: true, fingerprint: '{}'", issued_.pin);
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
  }

  void Add(std::string listener, std::string proxy) {
    ways_.emplace_back(new Way{std::move(listener), std::move(proxy)});
  }

  std::string ServerSettings() const {
    std::string text = server_api_.Settings() + "rules: ['MATCH,DIRECT']\nlisteners:\n";
    for (const auto& way : ways_) {
      text += fmt::format("- {{name: '{0}', listen: 127.0.0.1, port: {0}, {1}}}\n", way->port,
                          way->listener);
    }
    return text;
  }

  std::string ClientSettings() const {
    std::string proxies;
    std::string rules;
    for (const auto& way : ways_) {
      proxies += fmt::format("- {{name: '{0}', server: 127.0.0.1, port: {0}, udp: true, {1}}}\n",
                             way->port, way->proxy);
      rules += fmt::format("- DST-PORT,{},{}\n", way->echo_port, way->port);
    }
    return fmt::format(
        "{}find-process-mode: always\nproxies:\n{}rules:\n{}- MATCH,choice\n"
        "proxy-groups: [{{name: choice, type: select, include-all-proxies: true}}]",
        client_api_.Settings(), proxies, rules);
  }

  // Whether the whole echo came. Breaking off is allowed; a wrong byte or a hang is not.
  static bool Converse(const StreamPtr& conn, std::string_view way) {
    enum Manner { kPolite, kHalfClosing, kStalling, kResetting, kManners };
    const auto manner = RandomBelow(kManners);
    const Bytes sent = PatternBytes(1 + RandomBelow(1 << RandomBelow(21)), platform::FastRandom());
    conn->SetDeadline(After(kPatience));
    TaskGroup writer;
    writer.Spawn([&] {
      if (conn->Write(sent) && manner == kHalfClosing) (void)conn->CloseWrite();
    });
    if (manner == kStalling) Sleep(200ms);

    ByteView expected = ByteView(sent).first(manner == kResetting ? sent.size() / 2 : sent.size());
    for (Buffer room(65536); !expected.empty();) {
      const auto count = conn->Read(room.span().first(std::min(room.size(), expected.size())));
      EXPECT_FALSE(!count && count.error().IsTimeout()) << way << " hangs in manner " << manner;
      if (!count) break;
      EXPECT_TRUE(AsText(room.view().first(*count)) == AsText(expected.first(*count))) << way;
      expected = expected.subspan(*count);
    }
    manner == kResetting ? FindUpstream<SocketStream>(*conn)->Abort() : conn->Close();
    writer.Wait();
    return expected.empty();
  }

  static bool EchoDatagram(uint16_t proxy_port, const AddrPort& echo) {
    const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
    const Bytes sent = PatternBytes(1 + RandomBelow(1400), platform::FastRandom());
    (void)socket->WriteTo(Must(socks5::EncodeUDPPacket(echo, sent)), Loopback(proxy_port));
    socket->SetReadDeadline(After(2s));
    Result<Packet> reply = socket->ReadPacket();
    // A late reply to an earlier holder of this port comes from another server.
    if (!reply || socks5::DecodeUDPPacket(reply->data) != NetAddr(echo)) return false;
    EXPECT_TRUE(AsText(reply->data) == AsText(sent));
    return true;
  }

  void KeepBusy(const Context& ctx, const RunningCore& client, uint16_t proxy_port) {
    while (Sleep(ctx, 10ms) && !HasFailure()) {
      Way& way = *ways_[RandomBelow(ways_.size())];
      const bool chosen = RandomBelow(4) == 0;
      if (way.datagrams_echoed == 0 || RandomBelow(40) == 0) {
        way.datagrams_echoed += EchoDatagram(proxy_port, way.udp.addr());
      }
      const Result<StreamPtr> conn = client.Connect(chosen ? other_echo_.addr() : way.tcp.addr());
      if (!conn) return ADD_FAILURE() << conn.error().text();
      if (Converse(*conn, chosen ? "the group" : way.proxy) && !chosen) ++way.streams_completed;
    }
  }

  struct Usage {
    int64_t tasks;
    int64_t descriptors;
    int64_t memory;
  };

  static Usage UsageOf(RunningCore& core, const ApiClient& api) {
    core.Call("forceGc");
    const Value figures = api.Json("/debug");
    return {figures["tasks"].AsInt(), int64_t(DescriptorCount(core.pid())),
            figures["memory"].AsInt()};
  }

  // What a core keeps on purpose once its connections have ended. Each loop holds up to three
  // spare buffers of every pooled size (64 bytes to 256 KiB, about 1.5 MiB) and 32 spare fibers,
  // of whose stacks a few pages have been touched. The code that has run, the trust store and the
  // allocator's part-used pages come on top.
  static int64_t Slack(const ApiClient& api) {
    if (platform::IsMemoryChecked()) return INT64_MAX / 2;
    constexpr int64_t kSpareBuffers = 3 * 64 * ((256 << 10) / 64 * 2 - 1);
    constexpr int64_t kSpareStacks = 32 * (32 << 10);
    const int64_t loops = api.Json("/debug")["loops"].AsInt();
    return (16 << 20) + loops * (kSpareBuffers + kSpareStacks);
  }

  static void ExpectBackAt(const Usage& before, RunningCore& core, const ApiClient& api) {
    const int64_t slack = Slack(api);
    // The dispatcher's workers start with the first datagram, and stay.
    const int64_t udp_workers = std::max<size_t>(LoopCount(), 4);
    Usage now;
    const bool back = WaitFor([&] {
      // A UDP session would last another minute.
      const Value open = core.Call("getConnections");
      for (const Value& conn : open["connections"].AsList()) {
        if (conn["metadata"]["network"] == "udp") core.Call("closeConnection", conn["id"]);
      }
      now = UsageOf(core, api);
      return now.tasks <= before.tasks + udp_workers && now.descriptors <= before.descriptors &&
             now.memory <= before.memory + slack;
    });
    const std::string figures =
        fmt::format("tasks {} -> {}, descriptors {} -> {}, memory {} -> {} MiB (allowed {} more)",
                    before.tasks, now.tasks, before.descriptors, now.descriptors,
                    before.memory >> 20, now.memory >> 20, slack >> 20);
    fmt::print("{}\n", figures);
    EXPECT_TRUE(back) << figures << "\n" << ToJson(core.Call("getConnections")).substr(0, 4000);
  }

  const TestAuthority authority_;
  const TestCertificate issued_ = authority_.Issue();
  const HttpServer real_site_{EchoBody, authority_.ServerConfig()};
  const EchoServer other_echo_;
  const ApiClient server_api_;
  const ApiClient client_api_;
  std::vector<std::unique_ptr<Way>> ways_;
};

TEST_F(Soak, NoByteIsWrongNothingHangsAndNothingIsLeftBehind) {
  const char* asked = std::getenv("KESTRUNE_SOAK_SECONDS");
  const std::chrono::seconds length(asked != nullptr ? Must(ParseInt(asked)) : 60);
  std::optional<RunningCore> server(ServerSettings());
  RunningCore client(ClientSettings());
  const Usage server_before = UsageOf(*server, server_api_);
  const Usage client_before = UsageOf(client, client_api_);

  TaskGroup traffic(Context().WithTimeout(length));
  for (int i = 0; i < 12; ++i) {
    traffic.Spawn([&, port = client.port()] { KeepBusy(traffic.context(), client, port); },
                  Placement::kNextLoop);
  }
  // The last server gets half of the time, so that it has something to leak.
  const TimePoint last_kill = After(length / 2);
  for (int round = 1; Sleep(traffic.context(), 250ms) && !HasFailure(); ++round) {
    const std::string member = std::to_string(ways_[RandomBelow(ways_.size())]->port);
    client.Call("changeProxy", ValueMap{{"group-name", "choice"}, {"proxy-name", member}});
    if (round % 4 == 0) {
      EXPECT_EQ(client.Reload(ClientSettings()) + server->Reload(ServerSettings()), "");
    }
    if (round % 15 == 0 && Now() < last_kill) {
      kill(server->pid(), SIGKILL);
      EXPECT_OK(server->WaitForExit());
      server.emplace(ServerSettings());
    }
  }
  traffic.Close();

  for (const auto& way : ways_) {
    EXPECT_GT(way->streams_completed, 0) << way->proxy;
    EXPECT_GT(way->datagrams_echoed, 0) << way->proxy;
  }
  // Multiplexed sessions last as long as their adapters.
  ASSERT_EQ(client.Reload(ClientSettings()), "");
  ExpectBackAt(client_before, client, client_api_);
  ExpectBackAt(server_before, *server, server_api_);
}

}  // namespace
}  // namespace kestrune::test
