// The real core when the system has no more descriptors, or no more disk, to give.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/Corvane/transport/socks5/handshake.h"
#include "core/runtime/socket.h"
#include "core/wire/dns/framing.h"
#include "core/wire/dns/message.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/core/socks_flow.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

void Limit(const CoreProcess& core, decltype(RLIMIT_NOFILE) resource, rlim_t limit) {
  const rlimit limits{limit, limit};
  ASSERT_EQ(prlimit(core.pid(), resource, &limits, nullptr), 0);
}

double ProcessorSeconds(const CoreProcess& core) {
  const std::string stat = Must(platform::ReadFile(fmt::format("/proc/{}/stat", core.pid())));
  const auto fields = Fields(CutLast(stat, ")").after);
  return double(Must(ParseInt(fields[11])) + Must(ParseInt(fields[12]))) / sysconf(_SC_CLK_TCK);
}

// A tunnel to `target` through a SOCKS or an HTTP port.
Result<StreamPtr> ConnectThrough(uint16_t port, bool socks, const AddrPort& target) {
  StreamPtr conn = TRY(ConnectTcp({}, Loopback(port)));
  conn->SetDeadline(After(kPatience));
  if (socks) {
    TRY(socks5::ClientHandshake(*conn, NetAddr(target), socks5::Command::kConnect, nullptr));
  } else {
    TRY(conn->Write(AsBytes(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target))));
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += static_cast<char>(TRY(ReadU8(*conn)));
    if (!head.starts_with("HTTP/1.1 200")) return Fail("{}", Cut(head, "\r\n").before);
  }
  conn->SetDeadline(kNoDeadline);
  return conn;
}

// A name that the core's resolver answers from its range of fake addresses, which takes it no
// descriptor, asked by datagram or over a connection.
Status Resolves(uint16_t port, bool over_tcp) {
  const Bytes query = TRY(TRY(dns::Message::Query("a.example.com", dns::kTypeA)).Pack());
  Bytes reply;
  if (over_tcp) {
    const StreamPtr conn = TRY(ConnectTcp({}, Loopback(port)));
    conn->SetDeadline(After(kPatience));
    TRY(dns::WriteFramed(*conn, query));
    reply = TRY(dns::ReadFramed(*conn));
  } else {
    const PacketStreamPtr socket = TRY(ListenUdp(Loopback()));
    TRY(socket->WriteTo(query, Loopback(port)));
    socket->SetReadDeadline(After(kPatience));
    reply = ToBytes(TRY(socket->ReadPacket()).data.view());
  }
  if (TRY(dns::Message::Parse(reply)).Addresses().empty()) return Fail("no address");
  return {};
}

// Every port of the core runs short at once: its mixed, SOCKS and HTTP ports, the relays of
// datagrams beside the first two, a protocol server's listener, over TCP and UDP, and its DNS
// listener. What it holds goes on, and what needs no new descriptor, and each port serves anew once
// it has some again. The asan preset leaves this one out: UndefinedBehaviorSanitizer opens a pipe
// to check an object's type, and reports a sound object as invalid when it gets none.
TEST(Exhaustion, WithoutDescriptorsTheCoreServesWhomItHasDoesNotSpinAndRecovers) {
  const EchoServer echo;
  const UdpEchoServer udp_echo;
  const uint16_t socks_port = FreePort();
  const uint16_t http_port = FreePort();
  const uint16_t dns_port = FreePort();
  const uint16_t ss_port = FreePort();
  const std::string ss = "cipher: aes-128-gcm, password: p";
  const RunningCore core(fmt::format(R"(
socks-port: {}
port: {}
dns: {{enable: true, listen: '127.0.0.1:{}', enhanced-mode: fake-ip, nameserver: ['rcode://refused']}}
listeners: [{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, {}}}]
rules: ['MATCH,DIRECT'])",
                                     socks_port, http_port, dns_port, ss_port, ss));
  // Reaches the protocol server, and has all the descriptors it needs.
  const RunningCore client(
      fmt::format("proxies: [{{name: ss, type: ss, server: 127.0.0.1, port: {}, udp: true, {}}}]\n"
                  "rules: ['MATCH,ss']",
                  ss_port, ss));
  const StreamPtr established = Must(core.Connect(echo.addr()));
  const StreamPtr served = Must(client.Connect(echo.addr()));
  const Flow flow(core.port());
  const Flow served_flow(client.port());
  // Its first datagram comes while the core has no descriptor for its way on, and it waits for the
  // answer until the core has given up on that way, past the 5 s of its attempts.
  const Flow late(core.port());
  ASSERT_OK(CheckEcho(*established, 1000));
  ASSERT_OK(CheckEcho(*served, 1000));
  ASSERT_OK(flow.Echoes(udp_echo.addr()));
  ASSERT_OK(served_flow.Echoes(udp_echo.addr()));
  const size_t limit = DescriptorCount(core.pid()) + 20;
  Limit(core, RLIMIT_NOFILE, limit);

  std::vector<StreamPtr> crowd;
  for (int i = 0; i < 60; ++i) crowd.push_back(Must(ConnectTcp({}, Loopback(core.port()))));
  ASSERT_TRUE(WaitFor([&] { return DescriptorCount(core.pid()) >= limit; }));
  const double before = ProcessorSeconds(core);
  Sleep(2s);
  EXPECT_LT(ProcessorSeconds(core) - before, 0.3);
  EXPECT_OK(CheckEcho(*established, 1000));
  EXPECT_OK(CheckEcho(*served, 1000));
  EXPECT_OK(flow.Echoes(udp_echo.addr()));
  EXPECT_OK(served_flow.Echoes(udp_echo.addr()));
  EXPECT_OK(Resolves(dns_port, /*over_tcp=*/false));
  EXPECT_FALSE(late.Echoes(udp_echo.addr(), 6s));

  crowd.clear();
  EXPECT_OK(CheckEcho(*Must(core.Connect(echo.addr())), 1000));
  for (const auto& [port, socks] : {std::pair{socks_port, true}, {http_port, false}}) {
    EXPECT_OK(CheckEcho(*Must(ConnectThrough(port, socks, echo.addr())), 1000)) << port;
  }
  EXPECT_OK(CheckEcho(*Must(client.Connect(echo.addr())), 1000));
  EXPECT_OK(late.Echoes(udp_echo.addr()));
  EXPECT_OK(Flow(core.port()).Echoes(udp_echo.addr()));
  EXPECT_OK(Flow(socks_port).Echoes(udp_echo.addr()));
  EXPECT_OK(Flow(client.port()).Echoes(udp_echo.addr()));
  EXPECT_OK(Resolves(dns_port, /*over_tcp=*/true));
}

TEST(Exhaustion, AWriteThatDoesNotFitIsAnErrorAndLeavesTheOldFile) {
  const std::string old_list = "payload: [a.example.com]";
  std::atomic<bool> grown = false;
  const HttpServer server([&](http::Exchange& exchange) {
    (void)exchange.Respond({}, old_list + (grown ? "\n#" + std::string(2 << 20, 'x') : ""));
  });
  // The core inherits this, so that passing the limit fails the write, as a full disk does. The
  // cores of the tests after this one get the default back.
  const auto given = signal(SIGXFSZ, SIG_IGN);
  const ScopeExit restored([&] { signal(SIGXFSZ, given); });
  RunningCore core(fmt::format(R"(
rule-providers: {{list: {{type: http, behavior: domain, url: '{}', path: lists/list.yaml}}}}
rules: ['RULE-SET,list,REJECT', 'MATCH,DIRECT'])",
                               server.Url()));
  ASSERT_TRUE(core.WaitForProvider("list"));

  Limit(core, RLIMIT_FSIZE, 1 << 20);
  grown = true;
  EXPECT_THAT(core.Call("updateExternalProvider", "list").AsString(),
              testing::HasSubstr("file too large"));
  EXPECT_EQ(Must(platform::ReadFile(core.home() / "lists/list.yaml")), old_list);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(core.home() / "lists"), {}), 1);
}

}  // namespace
}  // namespace kestrune::test
