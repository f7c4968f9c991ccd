// Peers that vanish without a word, as a closed laptop, a NAT that forgot its mapping or a server
// pulled from the network do: from some moment on, nftables drops every packet of theirs, in a
// namespace of the test's own where two real cores and the test live. The connection on the other
// side of the core that waited for them ends within what the keep-alive settings, the QUIC idle
// time-out or the multiplexer's ping allow.

#include "base/text.h"
#include "core/Corvane/common/queue.h"
#include "core/runtime/socket.h"
#include "tests/support/core/core_process.h"
#include "tests/support/core/core_usage.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// Both cores probe a silent peer after a second, and every second after: a dead one is told by
// the ninth unanswered probe.
constexpr std::string_view kKeepAlive = "keep-alive-idle: 1\nkeep-alive-interval: 1\n";
constexpr Duration kTcpSilence = 10s;

// Everything the test starts from here on, loops and cores alike, is in the namespace.
struct Enclosure {
  Enclosure() {
    // The loops start with the first task, in the namespace of the thread that starts them.
    TaskGroup first;
    first.Spawn([] {});
    first.Wait();
    space.Nft(
        "add table inet kt\n"
        "add chain inet kt vanished { type filter hook input priority 0; }\n");
  }

  // Drops, from now on, every packet to or from these ports.
  void Silence(std::string_view protocol, const std::vector<uint16_t>& ports) const {
    std::string rules;
    for (const uint16_t port : ports) {
      rules += fmt::format(
          "add rule inet kt vanished {0} sport {1} drop\n"
          "add rule inet kt vanished {0} dport {1} drop\n",
          protocol, port);
    }
    space.Nft(rules);
  }
  // Drops, from now on, every packet of these TCP connections. A connection is told by both of its
  // ports: the system gives the port of one to connections elsewhere as well, which a rule on that
  // port alone would silence with it.
  void Silence(const std::vector<StreamPtr>& conns) const {
    std::string rules;
    for (const StreamPtr& conn : conns) {
      rules += fmt::format(
          "add rule inet kt vanished tcp sport {0} tcp dport {1} drop\n"
          "add rule inet kt vanished tcp sport {1} tcp dport {0} drop\n",
          conn->LocalAddr().port(), conn->RemoteAddr().port());
    }
    space.Nft(rules);
  }
  void Hear() const { space.Nft("flush chain inet kt vanished\n"); }

  Namespace space{"silent"};
  InNamespace inside{space};
};

// How long after its request the spring sends a late reply.
constexpr Duration kReplyDelay = 2s;

// A server whose first byte from the client says what it does: 'd' writes until the connection
// fails, 'u' reads until it ends, and 'r' does as 'u' once it has sent a small reply, kReplyDelay
// late. Notes when each connection was over.
class Spring {
 public:
  Spring()
      : server_([this](const StreamPtr& conn) {
          const Result<uint8_t> mode = ReadU8(*conn);
          if (mode && *mode == 'd') {
            const Bytes piece = PatternBytes(64 << 10);
            while (conn->Write(piece)) {
            }
          } else if (mode) {
            if (*mode == 'r') {
              Sleep(kReplyDelay);
              (void)conn->Write(PatternBytes(4096));
            }
            Buffer room(64 << 10);
            while (conn->Read(room.span())) {
            }
          }
          ended_.Put(Now());
        }) {}

  uint16_t port() const { return server_.port(); }
  std::vector<TimePoint> ended() const { return ended_.Copy(); }
  // When the first connection was over, if one was.
  std::optional<TimePoint> first_ended() const {
    const std::vector<TimePoint> ends = ended();
    return ends.empty() ? std::nullopt : std::optional(ends.front());
  }

 private:
  Queue<TimePoint> ended_;
  TcpServer server_;
};

// What a way speaks at the listener's port, and how long it takes to end a connection.
struct Times {
  std::string_view protocol = "tcp";
  // How long either core may wait for the other once the way between them has gone silent.
  Duration within = kTcpSilence;
  // How long the way takes to pass on the end of a connection.
  Duration closing{};
};

struct Way {
  std::string name;
  // Empty for a direct connection.
  std::string listener;
  std::string proxy;
  std::string_view protocol;
  Duration within;
  Duration closing;
  uint16_t port = FreePort();
  Spring spring;
};

std::string Seconds(Duration span) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(span).count());
}

class SilentPeers : public testing::Test {
 protected:
  SilentPeers() {
    const std::string tls = issued_.ListenerKeys();
    const std::string pinned = issued_.Pinned();
    const std::string ss = "cipher: aes-128-gcm, password: p";
    // Over TCP, the keep-alive tells. yamux pings after 30 s of silence and waits 10 s for the
    // answer, but only where TCP's keep-alive is held back by bytes of its own still unanswered.
    Add("direct", "", "");
    Add("shadowsocks", "type: shadowsocks, " + ss, "type: ss, " + ss);
    Add("trojan", "type: trojan, users: [{password: p}], " + tls,
        "type: trojan, password: p, tls: true, " + pinned);
    Add("vmess", "type: vmess, users: [{uuid: u}]",
        "type: vmess, uuid: u, alterId: 0, cipher: auto");
    for (const std::string mux : {"smux", "yamux"}) {
      Add(mux, "type: shadowsocks, " + ss,
          "type: ss, smux: {enabled: true, protocol: " + mux + "}, " + ss,
          {.within = mux == "yamux" ? 40s : kTcpSilence});
    }
    // Over UDP, the idle time-out of QUIC, which the first packet sent after the last that came
    // starts again, the keep-alive ping where nothing else went: 30 s after a ping at 10 s for
    // Hysteria 2, 15 s after one at 7.5 s for TUIC. mKCP gives up after 30 s of silence, and takes
    // 4 s to pass on a close.
    const std::string uuid = "8f2b4c1e-2d3a-4b5c-9d6e-7f8091a2b3c4";
    Add("hysteria2", "type: hysteria2, users: {alice: p}, " + tls,
        "type: hysteria2, password: p, " + pinned, {.protocol = "udp", .within = 40s});
    Add("tuic", "type: tuic, users: {" + uuid + ": p}, " + tls,
        "type: tuic, uuid: " + uuid + ", password: p, " + pinned,
        {.protocol = "udp", .within = 22500ms});
    Add("mkcp", "type: vmess, users: [{uuid: u}], mkcp-config: {enable: true}",
        "type: vmess, uuid: u, alterId: 0, cipher: auto, network: kcp",
        {.protocol = "udp", .within = 30s, .closing = 4s});
  }

  void Add(std::string name, std::string listener, std::string proxy, Times times = {}) {
    ways_.emplace_back(new Way{.name = std::move(name),
                               .listener = std::move(listener),
                               .proxy = std::move(proxy),
                               .protocol = times.protocol,
                               .within = times.within,
                               .closing = times.closing});
  }

  std::string ServerSettings() const {
    std::string text = fmt::format("{}rules: ['MATCH,DIRECT']\nlisteners:\n", kKeepAlive);
    for (const auto& way : ways_) {
      if (way->listener.empty()) continue;
      text += fmt::format("- {{name: '{0}', listen: 127.0.0.1, port: {0}, {1}}}\n", way->port,
                          way->listener);
    }
    return text;
  }

  std::string ClientSettings() const {
    std::string proxies;
    std::string rules;
    for (const auto& way : ways_) {
      if (way->listener.empty()) continue;
      proxies += fmt::format("- {{name: '{}', server: 127.0.0.1, port: {}, {}}}\n", way->name,
                             way->port, way->proxy);
      rules += fmt::format("- DST-PORT,{},{}\n", way->spring.port(), way->name);
    }
    return fmt::format("{}proxies:\n{}rules:\n{}- MATCH,DIRECT\n", kKeepAlive, proxies, rules);
  }

  // Silences the server of every way, its spring where it goes direct, and these ports besides.
  void SilenceServers(std::vector<uint16_t> tcp_ports = {}) const {
    std::vector<uint16_t> udp_ports;
    for (const auto& way : ways_) {
      const uint16_t port = way->listener.empty() ? way->spring.port() : way->port;
      (way->protocol == "udp" ? udp_ports : tcp_ports).push_back(port);
    }
    enclosure_.Silence("tcp", tcp_ports);
    if (!udp_ports.empty()) enclosure_.Silence("udp", udp_ports);
  }

  // What the slowest way may take to end a connection.
  Duration Longest() const {
    Duration longest{};
    for (const auto& way : ways_) longest = std::max(longest, way->within);
    return longest;
  }

  // How long after `silenced` the spring of each way heard that its connection ended, waiting for
  // all of them as long as the slowest way may take.
  std::vector<Duration> WhenTheSpringsHeardTheEnd(TimePoint silenced) const {
    (void)WaitFor(
        [&] {
          return std::ranges::all_of(ways_,
                                     [](const auto& way) { return !way->spring.ended().empty(); });
        },
        Longest() + 10s);
    std::vector<Duration> took;
    for (const auto& way : ways_) {
      took.push_back(way->spring.first_ended().value_or(Now()) - silenced);
      fmt::print("{}: {}\n", way->name, Seconds(took.back()));
    }
    return took;
  }

  enum class Direction { kDownload, kUpload };
  // Who falls silent midway: the server of every way, or the programs.
  enum class Silent { kServers, kPrograms };
  // How a transfer on one way stopped, as the end that is still heard was told: how long after the
  // silence began, and with what. The program hears of it where the servers fell silent, the spring
  // (which tells no more) where the programs did.
  struct Stop {
    Duration took;
    std::optional<Error> how;
  };

  // Starts both cores and, through them, a download from or an upload to the spring of every way,
  // which goes on until it fails; once each has moved a mebibyte, silences the servers or the
  // programs and waits for every transfer to stop.
  std::vector<Stop> SilenceMidway(Direction direction, Silent silent = Silent::kServers) const {
    const RunningCore server(ServerSettings());
    const RunningCore client(ClientSettings());
    struct Transfer {
      StreamPtr conn;
      std::atomic<uint64_t> moved = 0;
      std::optional<TimePoint> ended;
      std::optional<Error> how;
    };
    const bool download = direction == Direction::kDownload;
    std::vector<Transfer> transfers(ways_.size());
    TaskGroup movers;
    for (size_t i = 0; i < ways_.size(); ++i) {
      Transfer& transfer = transfers[i];
      transfer.conn = Must(client.Connect(NetAddr(Loopback(ways_[i]->spring.port()))));
      Must(transfer.conn->Write(AsBytes(download ? "d" : "u")));
      movers.Spawn([&transfer, download] {
        Buffer room(64 << 10);
        const Bytes piece = PatternBytes(64 << 10);
        for (;;) {
          Result<size_t> count = piece.size();
          if (download) {
            count = transfer.conn->Read(room.span());
          } else if (const Status written = transfer.conn->Write(piece); !written) {
            count = Fail(written.error());
          }
          if (!count) {
            transfer.ended = Now();
            transfer.how = count.error();
            return;
          }
          transfer.moved += *count;
        }
      });
    }
    for (size_t i = 0; i < ways_.size(); ++i) {
      EXPECT_TRUE(WaitFor([&] { return transfers[i].moved >= (1 << 20); })) << ways_[i]->name;
    }
    const bool servers = silent == Silent::kServers;
    if (servers) {
      SilenceServers();
    } else {
      std::vector<StreamPtr> programs;
      for (const Transfer& transfer : transfers) programs.push_back(transfer.conn);
      enclosure_.Silence(programs);
    }
    const TimePoint silenced = Now();
    const auto ended = [&](size_t i) -> std::optional<TimePoint> {
      return servers ? transfers[i].ended : ways_[i]->spring.first_ended();
    };
    (void)WaitFor(
        [&] {
          for (size_t i = 0; i < ways_.size(); ++i) {
            if (!ended(i)) return false;
          }
          return true;
        },
        Longest() + 10s);
    for (Transfer& transfer : transfers) transfer.conn->Close();
    movers.Wait();
    std::vector<Stop> stops;
    for (size_t i = 0; i < ways_.size(); ++i) {
      stops.push_back({ended(i).value_or(Now()) - silenced,
                       servers ? transfers[i].how : std::optional<Error>()});
    }
    return stops;
  }

  // Downloads from the spring of every way through the client core, each of which has taken a
  // mebibyte and then stops reading.
  std::vector<StreamPtr> PausedDownloads(const RunningCore& client) const {
    std::vector<StreamPtr> downloads;
    for (const auto& way : ways_) {
      downloads.push_back(Must(client.Connect(NetAddr(Loopback(way->spring.port())))));
      EXPECT_OK(downloads.back()->Write(AsBytes("d")));
    }
    for (size_t i = 0; i < downloads.size(); ++i) {
      EXPECT_OK(Take(*downloads[i], 1 << 20)) << ways_[i]->name;
    }
    return downloads;
  }

  static Status Take(Stream& download, size_t wanted) {
    Buffer room(64 << 10);
    for (size_t taken = 0; taken < wanted;) taken += TRY(download.Read(room.span()));
    return {};
  }

  const Enclosure enclosure_;
  const TestAuthority authority_;
  const TestCertificate issued_ = authority_.Issue();
  std::vector<std::unique_ptr<Way>> ways_;
};

TEST_F(SilentPeers, ADownloadWhoseServerFallsSilentEnds) {
  const std::vector<Stop> stops = SilenceMidway(Direction::kDownload);
  for (size_t i = 0; i < ways_.size(); ++i) {
    const Way& way = *ways_[i];
    const std::string how = stops[i].how ? stops[i].how->text() : "not ended";
    fmt::print("{}: {} ({})\n", way.name, Seconds(stops[i].took), how);
    EXPECT_LT(stops[i].took, way.within + 3s) << way.name << ": " << how;
    // What came is not the whole of the download: the program hears of the silence by a reset,
    // after TCP's keep-alive or a session's ping gave up, the QUIC idle time-out or mKCP's
    // silence, which each end the way as a connection that timed out.
    EXPECT_TRUE(stops[i].how && stops[i].how->Is(kErrConnectionReset)) << way.name << ": " << how;
  }
}

// A connection from a program through both cores on every way that goes through the server core,
// or every way at all, where the silence falls between the cores (the parameter) or on the
// program's connection.
class SilentOneWay : public SilentPeers, public testing::WithParamInterface<bool> {
 protected:
  SilentOneWay() {
    if (BetweenCores()) std::erase_if(ways_, [](const auto& way) { return way->listener.empty(); });
  }

  bool BetweenCores() const { return GetParam(); }

  // Connects through `client` to the spring of every way, and writes `first` on each.
  std::vector<StreamPtr> ConnectEveryWay(const RunningCore& client, std::string_view first) const {
    std::vector<StreamPtr> conns;
    for (const auto& way : ways_) {
      conns.push_back(Must(client.Connect(NetAddr(Loopback(way->spring.port())))));
      EXPECT_OK(conns.back()->Write(AsBytes(first)));
    }
    return conns;
  }

  // Silences the server cores, or `conns`, and gives how long the spring of each way took to hear
  // that its connection ended.
  std::vector<Duration> SilenceAndHearTheEnds(const std::vector<StreamPtr>& conns) const {
    if (BetweenCores()) {
      SilenceServers();
    } else {
      enclosure_.Silence(conns);
    }
    return WhenTheSpringsHeardTheEnd(Now());
  }

  // What the way may take to end the connection once it is silenced.
  Duration Within(const Way& way) const {
    return BetweenCores() ? way.within : kTcpSilence + way.closing;
  }
};

// An upload from a program through both cores, where the program's connection falls silent, or the
// client core's connection to the server core does: the core that was reading from the silent one
// ends the way on to the server.
class SilentUploads : public SilentOneWay {};

INSTANTIATE_TEST_SUITE_P(, SilentUploads, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "between_the_cores" : "from_the_program");
});

TEST_P(SilentUploads, EndAtTheServer) {
  const RunningCore server(ServerSettings());
  const RunningCore client(ClientSettings());
  const std::vector<StreamPtr> uploads = ConnectEveryWay(client, "u");
  TaskGroup writers;
  for (const StreamPtr& upload : uploads) {
    writers.Spawn([upload] {
      const Bytes piece = PatternBytes(16 << 10);
      while (upload->Write(piece)) Sleep(10ms);
    });
  }
  Sleep(1s);
  const std::vector<Duration> took = SilenceAndHearTheEnds(uploads);
  for (const StreamPtr& upload : uploads) upload->Close();
  writers.Wait();
  for (size_t i = 0; i < ways_.size(); ++i) {
    EXPECT_LT(took[i], Within(*ways_[i]) + 3s) << ways_[i]->name;
  }
}

// A small reply that comes once the way on has gone silent, between the cores or from the client
// core to the program, fits in the room of the connection, and is left unanswered, which holds
// TCP's keep-alive back, while the core that passed it on waits only to read from the silent one:
// it gives that one up all the same as soon as the keep-alive would have, so that the spring hears
// of the end. The client core waits for the program without a task, the server core for the
// client in one.
class SilentReplies : public SilentOneWay {};

INSTANTIATE_TEST_SUITE_P(, SilentReplies, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "between_the_cores" : "to_the_program");
});

TEST_P(SilentReplies, AreGivenUpOn) {
  const RunningCore server(ServerSettings());
  const RunningCore client(ClientSettings());
  const std::vector<StreamPtr> requests = ConnectEveryWay(client, "r");
  Sleep(kReplyDelay / 2);
  const std::vector<Duration> took = SilenceAndHearTheEnds(requests);
  for (size_t i = 0; i < ways_.size(); ++i) {
    EXPECT_LT(took[i], Within(*ways_[i]) + kReplyDelay / 2 + 3s) << ways_[i]->name;
    requests[i]->Close();
  }
}

// An upload through both cores whose server falls silent (the spring where it goes direct, else
// the server core). What the core wrote is left unanswered, which holds TCP's keep-alive back, and
// the core gives up on the silent one all the same as soon as the keep-alive would have.
TEST_F(SilentPeers, AnUploadWhoseServerFallsSilentIsGivenUpOn) {
  const std::vector<Stop> stops = SilenceMidway(Direction::kUpload);
  for (size_t i = 0; i < ways_.size(); ++i) {
    fmt::print("{}: {}\n", ways_[i]->name, Seconds(stops[i].took));
    EXPECT_LT(stops[i].took, ways_[i]->within + 3s) << ways_[i]->name;
  }
}

// A download whose program vanishes midway, as one on a laptop that was shut does: what the core
// wrote to it goes unanswered, which holds TCP's keep-alive back, and the core gives up on it as
// soon as the keep-alive would have, so that the server hears of the end.
TEST_F(SilentPeers, ADownloadWhoseProgramVanishesIsGivenUpOn) {
  const std::vector<Stop> stops = SilenceMidway(Direction::kDownload, Silent::kPrograms);
  for (size_t i = 0; i < ways_.size(); ++i) {
    fmt::print("{}: {}\n", ways_[i]->name, Seconds(stops[i].took));
    EXPECT_LT(stops[i].took, kTcpSilence + ways_[i]->closing + 3s) << ways_[i]->name;
  }
}

// A program that stops reading its download for longer than the keep-alive would wait for a silent
// peer keeps its download: it answers with its window shut, which is no silence. The system probes
// a shut window ever further apart, soon further than that bound.
TEST_F(SilentPeers, AProgramThatPausesKeepsItsDownload) {
  const RunningCore server(ServerSettings());
  const RunningCore client(ClientSettings());
  const std::vector<StreamPtr> downloads = PausedDownloads(client);
  std::this_thread::sleep_for(3 * kTcpSilence + 5s);
  for (size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_TRUE(ways_[i]->spring.ended().empty()) << ways_[i]->name;
    downloads[i]->SetReadDeadline(After(kPatience));
    EXPECT_OK(Take(*downloads[i], 1 << 20)) << ways_[i]->name;
    downloads[i]->Close();
  }
}

// A program that vanishes while its download is paused leaves the probes of its shut window
// unanswered, where it answered them before: the core gives up on it once two have gone unanswered
// and nothing came for the keep-alive's bound. A single one may yet be answered, so the core, which
// looks once the write has waited that bound, finds it so and looks again a bound later.
TEST_F(SilentPeers, AProgramThatVanishesWhilePausedIsGivenUpOn) {
  const RunningCore server(ServerSettings());
  const RunningCore client(ClientSettings());
  const std::vector<StreamPtr> downloads = PausedDownloads(client);
  Sleep(5s);
  enclosure_.Silence(downloads);
  const std::vector<Duration> took = WhenTheSpringsHeardTheEnd(Now());
  for (size_t i = 0; i < ways_.size(); ++i) {
    EXPECT_LT(took[i], 2 * kTcpSilence + ways_[i]->closing + 3s) << ways_[i]->name;
    downloads[i]->Close();
  }
}

// Streams that the smux way opens once a silence is over, in which what it sent on its connection
// went unanswered, reach the server: that connection has been given up on, as the keep-alive's
// bound has passed, and the pool dials another in its place.
TEST_F(SilentPeers, StreamsOpenedAfterASilenceReachTheServer) {
  std::erase_if(ways_, [](const auto& way) { return way->name != "smux"; });
  const RunningCore server(ServerSettings());
  const RunningCore client(ClientSettings());
  const uint16_t spring = ways_.front()->spring.port();
  const StreamPtr upload = Must(client.Connect(NetAddr(Loopback(spring))));
  ASSERT_OK(upload->Write(AsBytes("u")));
  std::atomic<uint64_t> sent = 0;
  std::atomic<bool> ended = false;
  TaskGroup writer;
  writer.Spawn([&] {
    const Bytes piece = PatternBytes(64 << 10);
    while (upload->Write(piece)) sent += piece.size();
    ended = true;
  });
  EXPECT_TRUE(WaitFor([&] { return sent >= (1 << 20); }));
  SilenceServers();
  (void)WaitFor([&] { return ended.load(); }, kTcpSilence + 3s);
  enclosure_.Hear();
  std::vector<StreamPtr> downloads;
  for (int i = 0; i < 11; ++i) {
    downloads.push_back(Must(client.Connect(NetAddr(Loopback(spring)))));
    EXPECT_OK(downloads.back()->Write(AsBytes("d")));
  }
  // As long as the pool allows for the dial of a connection.
  for (size_t i = 0; i < downloads.size(); ++i) {
    downloads[i]->SetReadDeadline(After(5s));
    const Result<uint8_t> first = ReadU8(*downloads[i]);
    EXPECT_TRUE(first) << "stream " << i << ": " << (first ? "" : first.error().text());
    downloads[i]->Close();
  }
  upload->Close();
  writer.Wait();
}

// Two hundred connections at once through every way, silent at both ends of both cores: once the
// time-outs have run, each core is back where it began.
TEST_F(SilentPeers, ConnectionsSilentAtBothEndsLeaveNothingBehind) {
  const ApiClient server_api;
  const ApiClient client_api;
  RunningCore server(server_api.Settings() + ServerSettings());
  RunningCore client(client_api.Settings() + ClientSettings());
  const auto connections = [](RunningCore& core) {
    return core.Call("getConnections")["connections"].AsList().size();
  };
  const auto open = [&](size_t count) {
    std::vector<StreamPtr> conns;
    for (size_t i = 0; i < count; ++i) {
      conns.push_back(
          Must(client.Connect(NetAddr(Loopback(ways_[i % ways_.size()]->spring.port())))));
      EXPECT_OK(conns.back()->Write(AsBytes("u")));
      EXPECT_OK(conns.back()->Write(PatternBytes(4096)));
    }
    return conns;
  };
  // Every way has been taken once, and holds what it keeps between connections.
  for (const StreamPtr& conn : open(ways_.size())) conn->Close();
  ASSERT_TRUE(WaitFor([&] { return connections(client) == 0 && connections(server) == 0; }));
  const Usage client_before = UsageOf(client, client_api);
  const Usage server_before = UsageOf(server, server_api);

  const std::vector<StreamPtr> silent = open(200);
  ASSERT_TRUE(WaitFor([&] { return connections(client) == silent.size(); }));
  Sleep(1s);
  SilenceServers({client.port()});
  EXPECT_TRUE(WaitFor([&] { return connections(client) == 0 && connections(server) == 0; },
                      Longest() + 10s))
      << connections(client) << " connections of the client core and " << connections(server)
      << " of the server's are left";
  enclosure_.Hear();
  for (const StreamPtr& conn : silent) conn->Close();
  ExpectBackAt(client_before, client, client_api);
  ExpectBackAt(server_before, server, server_api);
}

}  // namespace
}  // namespace kestrune::test
