// Our kcptun ends against the packaged ones: their server behind our client and their client in
// front of our server, for every cipher and mode that both know, with and without error
// correction and compression, and across a link that loses packets.
#include <thread>

#include "base/text.h"
#include "core/Corvane/transport/kcptun/client.h"
#include "core/Corvane/transport/kcptun/server.h"
#include "core/runtime/socket.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::kcptun {
namespace {

using namespace test;

// That is 2,097,152 bytes, the size handed to CheckEcho for each stream.
constexpr size_t kEachWay = 2 << 20;

// The defaults are the baseline: Cases varies them a few at a time, and the lossy link runs on
// them as they stand.
struct Case {
  std::string crypt = "aes";
  std::string mode = "fast";
  bool fec = true;
  bool comp = true;
  int smuxver = 1;

  // GoogleTest takes only letters, digits and underscores in a parameter's name, and no name
  // twice, so the hyphens go: aes-128 with the other defaults gives aes128_fast_v1.
  std::string Name() const {
    return fmt::format("{}_{}{}{}_v{}", ReplaceAll(crypt, "-", ""), mode, fec ? "" : "_nofec",
                       comp ? "" : "_nocomp", smuxver);
  }
  Config Ours() const {
    // Must agree with Flags, the key included. A parityshard of 0 goes with flags that leave their
    // shard counts at the default, and -1 with the explicit zeros that turn error correction off.
    return {.key = "interop secret",
            .crypt = crypt,
            .mode = mode,
            .parityshard = fec ? 0 : -1,
            .nocomp = !comp,
            .smuxver = smuxver};
  }
  // Their flags for the same settings.
  std::vector<std::string> Flags() const {
    std::vector<std::string> flags = {
        "--key",     "interop secret",        "--crypt", crypt, "--mode", mode,
        "--smuxver", std::to_string(smuxver), "--quiet"};
    if (!fec) flags.insert(flags.end(), {"--ds", "0", "--ps", "0"});
    if (!comp) flags.push_back("--nocomp");
    return flags;
  }
};

// Thirty rows rather than the full product: 12 ciphers, then 4 modes by 2 by 2, then 2 for the
// second smux version.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const std::string_view crypt : Fields("aes aes-128 aes-192 salsa20 blowfish twofish cast5 "
                                             "3des tea xtea xor none")) {
    cases.push_back({.crypt = std::string(crypt)});
  }
  // Mode fast is missing here because the cipher rows above already run in it.
  for (const std::string_view mode : Fields("normal fast2 fast3 manual")) {
    for (const bool fec : {true, false}) {
      for (const bool comp : {true, false}) {
        cases.push_back({.mode = std::string(mode), .fec = fec, .comp = comp});
      }
    }
  }
  cases.push_back({.smuxver = 2});
  cases.push_back({.crypt = "salsa20", .fec = false, .comp = false, .smuxver = 2});
  return cases;
}

std::vector<std::string> With(std::vector<std::string> command,
                              const std::vector<std::string>& more) {
  command.insert(command.end(), more.begin(), more.end());
  return command;
}

// Each call opens a fresh UDP socket. The port is captured by value, so the function may outlive
// this call.
DialFn LoopbackDialer(uint16_t port) {
  return [port](const Context&) -> Result<Dialed> {
    return Dialed{TRY(ListenUdp(Loopback())), Loopback(port)};
  };
}

class KcptunPeer : public testing::TestWithParam<Case> {};
INSTANTIATE_TEST_SUITE_P(, KcptunPeer, testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.Name(); });

TEST_P(KcptunPeer, TheirServerCarriesOurClient) {
  const EchoServer target;
  const uint16_t port = FreePort();
  // Nothing waits for the server to listen: KCP sends again whatever is not acknowledged, so
  // datagrams that come too early cost only time.
  const Process server(With(
      {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", port), "-t", target.addr().ToString()},
      GetParam().Flags()));
  const ClientPtr client = Must(Client::New(GetParam().Ours()));
  // The second round shows that the client still works after its first stream.
  for (int i = 0; i < 2; ++i) {
    const StreamPtr stream = Must(client->OpenStream({}, LoopbackDialer(port)));
    stream->SetDeadline(After(60s));
    EXPECT_OK(CheckEcho(*stream, kEachWay));
  }
  client->Close();
}

TEST_P(KcptunPeer, OurServerCarriesTheirClient) {
  const uint16_t port = FreePort();
  // Bound before their client starts, so that its first datagram finds a socket.
  const PacketStreamPtr socket = Must(ListenUdp(Loopback(port)));
  const Server server(GetParam().Ours());
  std::thread serving([&] { (void)server.Serve(socket, Echo); });
  const uint16_t local = FreePort();
  {
    // The inner block ends their client while our server still runs.
    const Process client(With({"kcptun-client", "-l", fmt::format("127.0.0.1:{}", local), "-r",
                               fmt::format("127.0.0.1:{}", port)},
                              GetParam().Flags()));
    // Their client accepts over TCP, where connecting too early would be refused.
    ASSERT_TRUE(WaitForPort(local));
    for (int i = 0; i < 2; ++i) {
      const StreamPtr stream = Must(ConnectTcp({}, Loopback(local)));
      stream->SetDeadline(After(60s));
      EXPECT_OK(CheckEcho(*stream, kEachWay));
    }
  }
  // Serve holds its thread while the socket is open, so the close has to come before the join.
  socket->Close();
  serving.join();
}

// Two percent of the datagrams each way are lost between two namespaces, and ten sent twice.
TEST(KcptunLossyLink, CarriesBothWays) {
  NamespacePair pair("kcp");
  // Dropped as they arrive: a sender whose own datagrams are refused sees an error, which the
  // packaged peers take for the end.
  const std::vector<std::string> loss = {
      "nft",
      "add table inet kt; add chain inet kt in { type filter hook input priority 0; }; "
      "add rule inet kt in meta l4proto udp numgen random mod 100 < 2 drop"};
  // The random number runs from 0 to 99, so 0 and 1 are dropped. With the rule on both sides, a
  // datagram and its answer both get through about 96 times in 100.
  pair.InServer(loss);
  pair.InClient(loss);
  pair.DuplicateUdp(10);
  const AddrPort server_at{NamespacePair::ServerLinkAddress(), 29900};
  const Case settings;

  // Their server, our client.
  {
    std::unique_ptr<EchoServer> target;
    // On Linux a thread enters a network namespace by itself, and a socket stays in the one it was
    // made in. A short-lived thread therefore makes the server, and the test's own thread never
    // moves. The join also ensures that target is set before its address is read.
    std::thread([&] {
      pair.EnterServer();
      target = std::make_unique<EchoServer>();
    }).join();
    const Process server(With({"ip", "netns", "exec", pair.server(), "kcptun-server", "-l",
                               server_at.ToString(), "-t", target->addr().ToString()},
                              settings.Flags()));
    const ClientPtr client = Must(Client::New(settings.Ours()));
    // Every dial opens its socket inside the client namespace, on a port that the system picks.
    const DialFn dial = [&](const Context&) -> Result<Dialed> {
      PacketStreamPtr socket;
      std::thread([&] {
        pair.EnterClient();
        socket = Must(ListenUdp({IpAddr::V4(0, 0, 0, 0), 0}));
      }).join();
      return Dialed{socket, server_at};
    };
    const StreamPtr stream = Must(client->OpenStream({}, dial));
    // Twice the time allowed on loopback, since lost datagrams must be sent again.
    stream->SetDeadline(After(120s));
    EXPECT_OK(CheckEcho(*stream, kEachWay));
    client->Close();
  }

  // Their client, our server.
  {
    PacketStreamPtr socket;
    std::thread([&] {
      pair.EnterServer();
      socket = Must(ListenUdp(server_at));
    }).join();
    const Server server(settings.Ours());
    // Serving from a thread outside the namespace works, as the socket already belongs to it.
    std::thread serving([&] { (void)server.Serve(socket, Echo); });
    {
      const Process client(With({"ip", "netns", "exec", pair.client(), "kcptun-client", "-l",
                                 "127.0.0.1:12948", "-r", server_at.ToString()},
                                settings.Flags()));
      StreamPtr stream;
      // The listener is on the client namespace's own loopback, so each attempt connects from a
      // thread that has entered it. Fifty tries with 100 ms pauses give the client about five
      // seconds to start.
      for (int attempt = 0; attempt < 50 && stream == nullptr; ++attempt) {
        std::thread([&] {
          pair.EnterClient();
          if (Result<StreamPtr> conn = ConnectTcp({}, Loopback(12948))) stream = *conn;
        }).join();
        if (stream == nullptr) Sleep(100ms);
      }
      ASSERT_NE(stream, nullptr);
      stream->SetDeadline(After(120s));
      EXPECT_OK(CheckEcho(*stream, kEachWay));
    }
    socket->Close();
    serving.join();
  }
}

}  // namespace
}  // namespace kestrune::kcptun
