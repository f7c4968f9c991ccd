// The MASQUE adapter against a small service of the test's own, on our HTTP/3 and HTTP/2 servers.
// The service moves the tunnel's packets through a TUN adapter into a namespace, where the kernel
// answers, and dials plain CONNECTs through a stack of its own on a second adapter there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/Corvane/transport/masque/connect_ip.h"
#include "core/Corvane/transport/masque/tls.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/ipstack/stack.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/masque/service.h"
#include "tests/support/netns/netns.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/reordering_relay.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

const IpAddr kKernel = IpAddr::V4(10, 77, 0, 1);   // the real server, on the packet adapter
const IpAddr kTunnel = IpAddr::V4(172, 16, 0, 2);  // the client's own address in the tunnel
const IpAddr kL4Stack = IpAddr::V4(10, 78, 0, 2);  // the service's stack, on the second adapter
constexpr uint16_t kEchoPort = 9000;

// What the kernel serves in the namespace: an echo over TCP and one over UDP, on every address.
class KernelEchoes {
 public:
  explicit KernelEchoes(const Namespace& ns)
      : tcp_(KernelSocket(ns, SOCK_STREAM)), udp_(KernelSocket(ns, SOCK_DGRAM)) {
    const int yes = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kEchoPort);
    bind(tcp_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    bind(udp_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    listen(tcp_, 16);
    const timeval tick{0, 100000};
    setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = accept(tcp_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted_;
        // A connection whose end never arrives, or that takes nothing more, must not hold the
        // test past its end.
        const timeval tick{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
        servers_.emplace_back([this, fd] {
          uint8_t buffer[65536];
          for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stop_) continue;
            if (n <= 0 || !SendAll(fd, ByteView(buffer, n))) break;
          }
          close(fd);
        });
      }
    });
    datagrams_ = std::thread([this] {
      while (!stop_) {
        uint8_t buffer[4096];
        sockaddr_in6 from{};
        socklen_t size = sizeof from;
        const ssize_t count =
            recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (count > 0) sendto(udp_, buffer, count, 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    });
  }
  ~KernelEchoes() {
    stop_ = true;
    shutdown(tcp_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& server : servers_) server.join();
    datagrams_.join();
    close(tcp_);
    close(udp_);
  }
  int accepted() const { return accepted_; }

 private:
  // Until the test ends.
  bool SendAll(int fd, ByteView bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stop_) continue;
      if (sent <= 0) return false;
      bytes = bytes.subspan(sent);
    }
    return true;
  }

  const int tcp_;
  const int udp_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread acceptor_;
  std::thread datagrams_;
  std::vector<std::thread> servers_;
};

// The service, whose packets go to the kernel of the namespace through one TUN adapter, and whose
// CONNECTs leave through a stack of its own on another.
class Service : public MasqueService {
 public:
  Service(const Namespace& ns, ByteView account_key)
      : MasqueService(
            Adapters(ns),
            [this](const Context& ctx, const AddrPort& to) { return stack_->DialTcp(ctx, to); },
            account_key) {
    stack_ = Must(ipstack::Stack::Start(OpenTun(ns, "mql4", 1500), {.addresses = {kL4Stack}}));
    ns.Ip({"addr", "add", "10.78.0.1/24", "dev", "mql4"});
  }
  ~Service() { stack_->Close(); }

 private:
  static ipstack::PacketDevicePtr Adapters(const Namespace& ns) {
    ipstack::PacketDevicePtr packets = OpenTun(ns, "mqip", 1500);
    ns.Ip({"addr", "add", "10.77.0.1/24", "dev", "mqip"});
    ns.Ip({"route", "add", "172.16.0.0/24", "dev", "mqip"});
    return packets;
  }

  ipstack::StackPtr stack_;
};

struct Mode {
  std::string_view name;
  std::string network;
  bool packets;  // carries whole packets, UDP included
};

class Masque : public testing::TestWithParam<Mode> {
 protected:
  std::string Keys(const AccountKey& account) const {
    return fmt::format("type: masque, {}, ip: 172.16.0.2, udp: true, network: '{}'",
                       service_.ProxyKeys(account), GetParam().network);
  }

  const Namespace ns_{"mq"};
  const AccountKey account_;
  Service service_{ns_, account_.public_der};
  const KernelEchoes echoes_{ns_};
  const NetAddr target_ = AddrPort{kKernel, kEchoPort};
};
INSTANTIATE_TEST_SUITE_P(, Masque,
                         testing::Values(Mode{"connect_ip_h3", "h3", true},
                                         Mode{"connect_ip_h2", "h2", true},
                                         Mode{"l4", "h3-l4proxy", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Masque, CarriesMegabytesAndDatagramsToARealServer) {
  const ProxyPtr proxy = Must(NewProxy(service_.port(), Keys(account_)));
  EXPECT_OK(CheckTcp(*proxy, target_, 4 << 20));
  // A second connection rides the same tunnel.
  EXPECT_OK(CheckTcp(*proxy, target_, 256 << 10));
  if (GetParam().packets) {
    EXPECT_OK(CheckUdp(*proxy, target_, 1000));
    EXPECT_EQ(service_.tunnels(), 1);
    const http::RequestHead request = service_.last_request();
    if (GetParam().network == "h2") {
      EXPECT_EQ(request.host, "masque.test:443");
      EXPECT_EQ(request.headers.Get("pq-enabled"), "false");
    } else {
      EXPECT_EQ(service_.last_protocol(), "cf-connect-ip");
      EXPECT_EQ(request.headers.Get("capsule-protocol"), "?1");
    }
  } else {
    EXPECT_EQ(service_.connects(), 2);
    EXPECT_EQ(ErrorText(ListenThrough(*proxy, target_)),
              "masque L4 proxy mode is not supported for UDP");
  }
  EXPECT_EQ(echoes_.accepted(), 2);
}

TEST_P(Masque, AnotherAccountKeyOpensNothing) {
  const AccountKey stranger;
  const ProxyPtr proxy = Must(NewProxy(service_.port(), Keys(stranger)));
  EXPECT_FALSE(CheckTcp(*proxy, target_, 1000));
  EXPECT_EQ(service_.tunnels(), 0);
  EXPECT_EQ(service_.connects(), 0);
  EXPECT_EQ(echoes_.accepted(), 0);
}

// Datagrams lost, doubled and overtaking each other on the way to the service and back: a stream
// of megabytes and datagrams arrive as they were sent, in good time, and the stream's end reaches
// the kernel, which then holds nothing of it. Through a tunnel of packets it is our own TCP that
// must make up for what QUIC's datagrams lose.
class MasqueLossy : public Masque {};
INSTANTIATE_TEST_SUITE_P(, MasqueLossy,
                         testing::Values(Mode{"connect_ip_h3", "h3", true},
                                         Mode{"l4", "h3-l4proxy", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MasqueLossy, CarriesEveryByteThroughALossyPath) {
  const ReorderingRelay relay(Loopback(service_.port()), {.loss = 5, .duplicate = 10});
  const ProxyPtr proxy = Must(NewProxy(relay.port(), Keys(account_)));
  // From here on: L4 mode warns of UDP as it is made, and the tunnel's ends say so as it closes.
  log::Subscription warnings(log::LogLevel::kWarning);
  const TimePoint start = Now();
  EXPECT_OK(CheckTcp(*proxy, target_, 4 << 20));
  if (GetParam().packets) {
    EXPECT_OK(CheckUdp(*proxy, target_, 1000));
  }
  ExpectALossyRunEndedCleanly(
      relay, start, 30s, [&] { return OpenTcpConnections(ns_.name()); }, warnings);
  proxy->Close();
}

// With a handshake timeout of its own, a tunnel whose first caller gave up comes up all the same,
// and serves the next.
TEST(MasqueTunnel, ComesUpForTheNextCallerWhenTheFirstGaveUp) {
  const Namespace ns("mqgive");
  const AccountKey account;
  const Service service(ns, account.public_der);
  const KernelEchoes echoes(ns);
  const ProxyPtr proxy =
      Must(NewProxy(service.port(), fmt::format("type: masque, {}, ip: 172.16.0.2, "
                                                "handshake-timeout: 5",
                                                service.ProxyKeys(account))));
  Metadata target{.network = NetWork::kTcp, .dst_ip = kKernel, .dst_port = kEchoPort};
  const Result<ConnPtr> hasty = proxy->DialContext(Context().WithTimeout(1ms), target);
  EXPECT_TRUE(hasty.error().IsTimeout()) << ErrorText(hasty);
  EXPECT_TRUE(WaitFor([&] { return service.tunnels() == 1; }));
  EXPECT_OK(CheckTcp(*proxy, AddrPort{kKernel, kEchoPort}, 64 << 10));
  EXPECT_EQ(service.tunnels(), 1);
}

// A packet larger than a datagram can carry is answered, to its sender, by ICMP.
TEST(MasqueTunnel, AnswersAPacketTooBigForTheTunnelWithIcmp) {
  const Namespace ns("mqmtu");
  const AccountKey account;
  const Service service(ns, account.public_der);
  const tls::PrivateKey key = Must(masque::ParseAccountKey(account.private_der));
  tls::ClientConfig tls =
      Must(masque::PrepareTlsConfig(key, service.server_key(), "masque.test", false));
  quic::Config config;
  config.datagrams = true;
  const PacketStreamPtr socket = Must(ListenUdp(Loopback(0)));
  const quic::ConnectionPtr connection =
      Must(quic::Dial(Context().WithTimeout(5s), socket, Loopback(service.port()), tls, config));
  const masque::Http3Tunnel tunnel =
      Must(masque::ConnectTunnel(Context().WithTimeout(5s), connection, "https://masque.test/"));

  // Larger than the largest QUIC packet that the path may grow to.
  Buffer packet = ipstack::BuildUdp({kTunnel, 5000}, {kKernel, kEchoPort}, Bytes(1600, 1));
  const std::optional<Buffer> answer = Must(tunnel.conn->WritePacket(packet.span()));
  const size_t room = connection->MaxDatagramPayload();
  ASSERT_TRUE(answer.has_value());
  const ipstack::IpPacket icmp = Must(ipstack::ParseIp(*answer));
  EXPECT_EQ(icmp.protocol, ipstack::kProtocolIcmp);
  EXPECT_EQ(icmp.source, kKernel);
  EXPECT_EQ(icmp.destination, kTunnel);
  ASSERT_GE(icmp.payload.size(), 8u + 28u);
  EXPECT_EQ(icmp.payload[0], 3);  // destination unreachable
  EXPECT_EQ(icmp.payload[1], 4);  // fragmentation needed
  EXPECT_EQ(LoadBigEndian<uint16_t>(icmp.payload.subspan(6)), room - 2);

  // Among others written together it is answered the same, one on its last hop is dropped, and
  // the rest go on to the kernel, which echoes them.
  const KernelEchoes echoes(ns);
  Buffer first = ipstack::BuildUdp({kTunnel, 5001}, {kKernel, kEchoPort}, Bytes(100, 2));
  Buffer last_hop = ipstack::BuildUdp({kTunnel, 5002}, {kKernel, kEchoPort}, Bytes(100, 3));
  last_hop.data()[8] = 1;  // the TTL
  Buffer second = ipstack::BuildUdp({kTunnel, 5003}, {kKernel, kEchoPort}, Bytes(1000, 4));
  packet = ipstack::BuildUdp({kTunnel, 5000}, {kKernel, kEchoPort}, Bytes(1600, 1));
  const MutableBytes batch[] = {first.span(), packet.span(), last_hop.span(), second.span()};
  std::vector<Buffer> answers;
  size_t taken = 0;
  ASSERT_OK(tunnel.conn->WritePackets(batch, answers, taken));
  EXPECT_EQ(taken, 4u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Must(ipstack::ParseIp(answers[0])).protocol, ipstack::kProtocolIcmp);
  std::mutex mutex;
  std::vector<uint16_t> echoed;
  TaskGroup reader;
  reader.Spawn([&] {
    while (Result<Buffer> reply = tunnel.conn->ReadPacket()) {
      const Result<ipstack::IpPacket> ip = ipstack::ParseIp(*reply);
      if (!ip || ip->protocol != ipstack::kProtocolUdp || ip->payload.size() < 8) continue;
      const std::lock_guard lock(mutex);
      echoed.push_back(LoadBigEndian<uint16_t>(ip->payload.subspan(2)));  // its destination
    }
  });
  EXPECT_TRUE(WaitFor([&] {
    const std::lock_guard lock(mutex);
    return echoed.size() >= 2;
  })) << "echoed "
      << echoed.size();
  tunnel.conn->Close();
  reader.Wait();
  std::sort(echoed.begin(), echoed.end());
  EXPECT_EQ(echoed, (std::vector<uint16_t>{5001, 5003}));
  connection->CloseWithError(0, "");
}

}  // namespace
}  // namespace kestrune::test
