// Our stack against the kernel's, through a TUN adapter in a namespace of the test's own: the
// kernel dials into the stack, which terminates every connection, and the stack dials the kernel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime/task_group.h"
#include "core/wire/ipstack/stack.h"
#include "tests/support/lossy/lossy_device.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::ipstack {
namespace {

using namespace std::chrono_literals;

const IpAddr kKernel4 = IpAddr::V4(198, 51, 100, 1);
const IpAddr kKernel6 = *IpAddr::Parse("fd77::1");
const IpAddr kOwn4 = IpAddr::V4(198, 51, 100, 2);
const IpAddr kOwn6 = *IpAddr::Parse("fd77::2");

void SetTimeout(int fd, Duration timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const timeval value{micros / 1000000, micros % 1000000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Sends `size` bytes on a kernel connection to a far end that echoes, closes its writing side, and
// checks that exactly those bytes come back before the end.
Status KernelEcho(int fd, size_t size) {
  const Bytes sent = test::PatternBytes(size, size + fd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  Bytes received;
  received.reserve(size);
  const TimePoint give_up = After(60s);
  while (true) {
    if (Now() > give_up) return Fail("echo stalled at {} of {} bytes", received.size(), size);
    pollfd ready{fd, static_cast<short>(POLLIN | (written < size ? POLLOUT : 0)), 0};
    if (poll(&ready, 1, 1000) < 0) return Fail("poll: {}", errno);
    if (written < size && (ready.revents & POLLOUT)) {
      const ssize_t count =
          send(fd, sent.data() + written, std::min<size_t>(size - written, 65536), MSG_NOSIGNAL);
      if (count < 0 && errno != EAGAIN) return Fail("send: {}", std::strerror(errno));
      if (count > 0) written += count;
      if (written == size) shutdown(fd, SHUT_WR);
    }
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buffer[65536];
      const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      if (count < 0 && errno != EAGAIN) return Fail("recv: {}", std::strerror(errno));
      if (count == 0) break;
      if (count > 0) received.insert(received.end(), buffer, buffer + count);
    }
  }
  if (received != sent)
    return Fail("got {} bytes back of {}, or other bytes", received.size(), size);
  return {};
}

class KernelTest : public testing::Test {
 protected:
  // `loss` and `duplicate` are percentages of what passes the adapter each way.
  void StartStack(int loss = 0, int reorder = 0, size_t mtu = 1500, int duplicate = 0) {
    PacketDevicePtr tun = test::OpenTun(ns_, "kt0", mtu);
    ns_.Ip({"addr", "add", "198.51.100.1/24", "dev", "kt0"});
    ns_.Ip({"addr", "add", "fd77::1/64", "dev", "kt0", "nodad"});
    ns_.Ip({"route", "add", "198.18.0.0/16", "dev", "kt0"});
    ns_.Ip({"route", "add", "fd18::/64", "dev", "kt0"});
    if (loss > 0) {
      // What the stack sends is lost on its way into the kernel. What the kernel sends is lost,
      // and doubled, as the device reads it: a packet dropped on the kernel's way out is reported
      // to its TCP, which sends it again, so that nothing is lost, and a copy made of one so
      // dropped arrives with bytes that the kernel holds as never sent, and whose ACK it refuses.
      // nftables can delay nothing, so the device reorders, and doubles, what the stack writes.
      ns_.Nft(fmt::format(R"(table inet kt {{
  chain in {{ type filter hook prerouting priority 0; iifname "kt0" numgen random mod 100 < {} drop; }}
}})",
                          loss));
      const int twice = duplicate > 0 ? 100 / duplicate : 0;
      tun = test::WithReadLoss(test::WithLoss(tun, 0, reorder, twice), 100 / loss, twice);
    }
    StackOptions options{
        .addresses = {kOwn4, kOwn6},
        .accept_tcp =
            [accepted = accepted_](StreamPtr conn) {
              {
                const std::lock_guard lock(accepted->mutex);
                accepted->names.push_back(conn->LocalAddr().ToString() + " " +
                                          conn->RemoteAddr().ToString());
              }
              test::Echo(conn);
              conn->Close();
            },
        .handle_udp =
            [replier = replier_](UdpDatagram datagram) {
              // What would pass the MTU is answered with its size, and "large" with a reply
              // that the stack sends in fragments.
              const std::string size = std::to_string(datagram.payload.size());
              const Bytes large(3000, 'y');
              ByteView reply =
                  datagram.payload.size() > 1400 ? AsBytes(size) : datagram.payload.view();
              if (AsText(reply) == "large") reply = large;
              Stack* stack;
              {
                const std::lock_guard lock(replier->mutex);
                stack = replier->stack;
              }
              if (stack) (void)stack->WriteUdp(reply, datagram.destination, datagram.source);
            },
        .udp_endpoint_independent = true};
    stack_ = test::Must(Stack::Start(tun, std::move(options)));
    const std::lock_guard lock(replier_->mutex);
    replier_->stack = stack_.get();
  }

  void TearDown() override {
    if (stack_) stack_->Close();
    const std::lock_guard lock(replier_->mutex);
    replier_->stack = nullptr;
  }

  int Connect(const AddrPort& to) {
    const int fd = test::KernelSocket(ns_, SOCK_STREAM);
    SetTimeout(fd, 10s);
    const sockaddr_in6 address = test::KernelAddress(to);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect to " << to.ToString() << ": " << std::strerror(errno);
    }
    return fd;
  }

  // Kernel clients, all at once, through the stack's terminating side.
  void EchoFromKernel(int count, size_t size, bool v6 = false) {
    std::atomic<int> good = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&, i] {
        const AddrPort to{v6 ? *IpAddr::Parse(fmt::format("fd18::{}", i + 1))
                             : IpAddr::V4(198, 18, 0, static_cast<uint8_t>(i + 1)),
                          static_cast<uint16_t>(1000 + i)};
        const int fd = Connect(to);
        const Status echoed = KernelEcho(fd, size);
        if (echoed)
          ++good;
        else
          ADD_FAILURE() << to.ToString() << ": " << echoed.error().text();
        close(fd);
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(good, count);
  }

  // Stack clients, all at once, to an echo server of the kernel's.
  void EchoToKernel(int count, size_t size) {
    const int listener = test::KernelSocket(ns_, SOCK_STREAM);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in6 any = test::KernelAddress({IpAddr::AnyV6(), 9000});
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    std::vector<std::thread> servers;
    std::thread acceptor([&] {
      for (int i = 0; i < count; ++i) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        servers.emplace_back([fd] {
          // A stalled stack ends the echo instead of hanging it.
          SetTimeout(fd, 60s);
          uint8_t buffer[65536];
          for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            if (send(fd, buffer, n, MSG_NOSIGNAL) != n) break;
          }
          close(fd);
        });
      }
    });
    std::atomic<int> good = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&] {
        const Result<StreamPtr> conn =
            stack_->DialTcp(Context().WithTimeout(20s), {kKernel4, 9000});
        if (!conn) return ADD_FAILURE() << conn.error().text();
        const Status echoed = test::CheckEcho(**conn, size);
        if (echoed)
          ++good;
        else
          ADD_FAILURE() << echoed.error().text();
        (*conn)->Close();
      });
    }
    for (auto& client : clients) client.join();
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    for (auto& server : servers) server.join();
    close(listener);
    EXPECT_EQ(good, count);
  }

  test::Namespace ns_{"ipstack"};
  StackPtr stack_;
  // Shared with the tasks of accepted connections, which may outlive the test.
  struct Accepted {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  const std::shared_ptr<Accepted> accepted_ = std::make_shared<Accepted>();
  // The stack, for the UDP handler, which runs on the stack's own task.
  struct Replier {
    std::mutex mutex;
    Stack* stack = nullptr;
  };
  const std::shared_ptr<Replier> replier_ = std::make_shared<Replier>();
};

TEST_F(KernelTest, TerminatesKernelConnectionsToAnyAddress) {
  StartStack();
  EchoFromKernel(1, 8 << 20);
  const std::vector<std::string> names = [&] {
    const std::lock_guard lock(accepted_->mutex);
    return accepted_->names;
  }();
  ASSERT_EQ(names.size(), 1u);
  // The stream is addressed as the client meant, from where it came.
  EXPECT_TRUE(names[0].starts_with("198.18.0.1:1000 198.51.100.1:")) << names[0];
  EchoFromKernel(32, 1 << 20);
  EchoFromKernel(4, 1 << 20, true);
}

TEST_F(KernelTest, DialsTheKernel) {
  StartStack();
  EchoToKernel(1, 8 << 20);
  EchoToKernel(16, 1 << 20);
}

TEST_F(KernelTest, DeliversEveryByteDespiteLossAndReordering) {
  StartStack(1, 50);
  EchoFromKernel(8, 2 << 20);
  EchoToKernel(8, 2 << 20);
  EXPECT_GT(stack_->Stats().retransmitted, 0u);
}

// Five packets in a hundred lost each way, one in ten doubled and one in twenty overtaken.
TEST_F(KernelTest, DeliversEveryByteDespiteLossReorderingAndDuplicates) {
  StartStack(5, 20, 1500, 10);
  const TimePoint start = Now();
  EchoFromKernel(4, 2 << 20);
  EchoToKernel(4, 2 << 20);
  EXPECT_LT(Now() - start, 60s);
  EXPECT_GT(stack_->Stats().retransmitted, 0u);
}

TEST_F(KernelTest, CarriesUdpAndPing) {
  StartStack();
  // Terminating: the kernel's datagram to any address is answered from that address.
  const int fd = test::KernelSocket(ns_, SOCK_DGRAM);
  SetTimeout(fd, 2s);
  const sockaddr_in6 dns = test::KernelAddress({IpAddr::V4(198, 18, 0, 53), 53});
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    ASSERT_GT(sendto(fd, "query", 5, 0, reinterpret_cast<const sockaddr*>(&dns), sizeof dns), 0);
    char reply[16];
    sockaddr_in6 from{};
    socklen_t size = sizeof from;
    const ssize_t count =
        recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &size);
    answered = count == 5 && std::string_view(reply, 5) == "query" &&
               std::memcmp(&from.sin6_addr, &dns.sin6_addr, 16) == 0 &&
               from.sin6_port == dns.sin6_port;
  }
  EXPECT_TRUE(answered);

  // Whether `query`, sent from `socket` to the stack's server, draws `expected` within five tries.
  const auto answers = [](int socket, const AddrPort& server, std::string_view query,
                          std::string_view expected) {
    const sockaddr_in6 to = test::KernelAddress(server);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (sendto(socket, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) <= 0) {
        return false;
      }
      std::string reply(4096, '\0');
      const ssize_t count = recv(socket, reply.data(), reply.size(), 0);
      if (count > 0 && reply.substr(0, count) == expected) return true;
    }
    return false;
  };
  // Either way a datagram too large for one packet goes, over either family, it arrives whole: the
  // kernel cuts what the program sends into fragments, and the stack what it replies.
  const int fd6 = test::KernelSocket(ns_, SOCK_DGRAM);
  SetTimeout(fd6, 2s);
  for (const AddrPort& server :
       {AddrPort{IpAddr::V4(198, 18, 0, 53), 53}, AddrPort{*IpAddr::Parse("fd18::53"), 53}}) {
    SCOPED_TRACE(server.ToString());
    EXPECT_TRUE(answers(fd, server, std::string(3000, 'x'), "3000"));
    EXPECT_TRUE(answers(fd6, server, "large", std::string(3000, 'y')));
  }
  close(fd6);

  // Originating: a socket of the stack's to the kernel's echo.
  const int echo = test::KernelSocket(ns_, SOCK_DGRAM);
  const sockaddr_in6 any = test::KernelAddress({IpAddr::AnyV6(), 9001});
  ASSERT_EQ(bind(echo, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  SetTimeout(echo, 100ms);
  std::atomic<bool> stop = false;
  std::thread echoing([&] {
    while (!stop) {
      char buffer[2048];
      sockaddr_in6 from{};
      socklen_t size = sizeof from;
      const ssize_t count =
          recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (count > 0) sendto(echo, buffer, count, 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  });
  const PacketStreamPtr socket = test::Must(stack_->ListenUdp());
  EXPECT_OK(test::CheckEcho(*socket, AddrPort{kKernel4, 9001}, 1200));
  EXPECT_OK(test::CheckEcho(*socket, AddrPort{kKernel6, 9001}, 1000));
  stop = true;
  echoing.join();
  close(echo);
  close(fd);

  // Echo requests: the kernel's to any address are answered, and ours are answered by the kernel.
  EXPECT_OK(ns_.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "2", "198.18.7.7"}));
  // One that came in fragments is answered in fragments.
  EXPECT_OK(ns_.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", "3000", "198.18.7.7"}));
  EXPECT_OK(ns_.Exec({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "fd18::7"}));
  EXPECT_OK(ns_.Exec({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "-s", "3000", "fd18::7"}));
  EXPECT_OK(stack_->Ping(Context().WithTimeout(5s), kKernel4));
  EXPECT_OK(stack_->Ping(Context().WithTimeout(5s), kKernel6));
}

}  // namespace
}  // namespace kestrune::ipstack
