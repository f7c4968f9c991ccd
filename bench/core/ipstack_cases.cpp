// The user-space IP stack beside the kernel: one TCP stream that the kernel in one namespace sends
// through a TUN adapter to our stack, against one that it sends to another namespace over a veth
// pair with the kernel routing; and what idle connections through the stack cost.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "bench/core/cases.h"
#include "core/runtime/task_group.h"
#include "core/wire/ipstack/stack.h"
#include "platform/this_process.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::bench {
namespace {

sockaddr_in Ipv4(const char* text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const IpAddr ip = test::Must(IpAddr::Parse(text));
  std::memcpy(&address.sin_addr, ip.bytes().data(), 4);
  return address;
}

int Socket(const test::Namespace& ns) {
  const test::InNamespace inside(ns);
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Sends for `length` from a kernel socket of the namespace, and gives the receiver's count in
// Gbit/s.
double Stream(const test::Namespace& ns, const char* to, Duration length,
              const std::function<uint64_t()>& received) {
  const int fd = Socket(ns);
  const sockaddr_in address = Ipv4(to, 5001);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(fmt::format("connect to {}: {}", to, std::strerror(errno)));
  }
  static const Bytes chunk(128 * 1024, 0x5a);
  const uint64_t before = received();
  const TimePoint start = Now();
  while (Now() - start < length) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Now() - start).count();
  return double(received() - before) * 8 / seconds / 1e9;
}

double KernelRouting(const Effort& effort) {
  const test::Namespace client("ipstack-c");
  const test::Namespace server("ipstack-s");
  client.Ip({"link", "add", "kt-veth0", "type", "veth", "peer", "name", "kt-veth1", "netns",
             server.name()});
  client.Ip({"addr", "add", "192.0.2.1/24", "dev", "kt-veth0"});
  client.Ip({"link", "set", "kt-veth0", "up"});
  server.Ip({"addr", "add", "192.0.2.2/24", "dev", "kt-veth1"});
  server.Ip({"link", "set", "kt-veth1", "up"});

  const int listener = Socket(server);
  const sockaddr_in any = Ipv4("0.0.0.0", 5001);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener, 8) != 0) {
    throw std::runtime_error("no listener in the server namespace");
  }
  std::atomic<uint64_t> received = 0;
  std::thread sink([&] {
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) {
      static uint8_t buffer[256 * 1024];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += n;
      ::close(fd);
    }
  });
  std::vector<double> samples;
  for (int turn = 0; turn < effort.turns; ++turn) {
    samples.push_back(Stream(client, "192.0.2.2", effort.length, [&] { return received.load(); }));
  }
  ::shutdown(listener, SHUT_RDWR);
  sink.join();
  ::close(listener);
  return Median(samples);
}

struct StackSide {
  explicit StackSide(size_t mtu) : ns("ipstack-t") {
    ipstack::PacketDevicePtr tun = test::OpenTun(ns, "kt0", mtu);
    ns.Ip({"addr", "add", "203.0.113.1/24", "dev", "kt0"});
    ns.Ip({"route", "add", "198.18.0.0/16", "dev", "kt0"});
    stack = test::Must(ipstack::Stack::Start(
        tun, {.addresses = {IpAddr::V4(203, 0, 113, 2)}, .accept_tcp = [this](StreamPtr conn) {
                if (sink) {
                  Buffer buffer(64 * 1024);
                  while (const Result<size_t> count = conn->Read(buffer)) received += *count;
                } else {
                  std::lock_guard lock(mutex);
                  held.push_back(std::move(conn));
                }
              }}));
  }
  ~StackSide() {
    {
      std::lock_guard lock(mutex);
      held.clear();
    }
    stack->Close();
  }

  test::Namespace ns;
  std::atomic<bool> sink = true;
  std::atomic<uint64_t> received = 0;
  std::mutex mutex;
  std::vector<StreamPtr> held;
  ipstack::StackPtr stack;
};

double ThroughStack(const Effort& effort, size_t mtu) {
  StackSide side(mtu);
  std::vector<double> samples;
  for (int turn = 0; turn < effort.turns; ++turn) {
    samples.push_back(
        Stream(side.ns, "198.18.0.1", effort.length, [&] { return side.received.load(); }));
  }
  return Median(samples);
}

double IdleFlowKiB(int count) {
  StackSide side(1500);
  side.sink = false;
  std::vector<int> clients;
  const auto connect = [&](int how_many) {
    for (int i = 0; i < how_many; ++i) {
      const int fd = Socket(side.ns);
      const sockaddr_in address =
          Ipv4(fmt::format("198.18.{}.{}", i / 200, 1 + i % 200).c_str(), 80);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, "hello", 5, MSG_NOSIGNAL);
      }
      clients.push_back(fd);
    }
    (void)test::WaitFor([&] {
      std::lock_guard lock(side.mutex);
      return side.held.size() >= clients.size();
    });
  };
  // The first flows warm the pools; what the rest add is their cost.
  connect(50);
  Sleep(200ms);
  platform::ReleaseFreeMemory();
  const uint64_t before = test::Must(platform::ResidentMemory());
  connect(count);
  Sleep(200ms);
  platform::ReleaseFreeMemory();
  const uint64_t after = test::Must(platform::ResidentMemory());
  for (const int fd : clients) ::close(fd);
  return double(after - before) / 1024 / count;
}

}  // namespace

void MeasureStack(const Effort& effort) {
  PrintHeading("The user-space IP stack, one TCP stream from the kernel");
  const double kernel = KernelRouting(effort);
  PrintFigure("kernel routing between two namespaces", kernel, "Gbit/s");
  for (const size_t mtu : {1500, 9000}) {
    const double ours = ThroughStack(effort, mtu);
    PrintFigure(fmt::format("through the stack, MTU {}", mtu), ours, "Gbit/s");
    // In MB/s, as the other rows of the table.
    PrintBeside(
        {fmt::format("The IP stack, MTU {}", mtu), ours * 125, "kernel routing", kernel * 125});
  }
  const int flows = std::min(effort.idle_connections, 1000);
  PrintAtMost(fmt::format("each of {} idle TCP flows", flows), IdleFlowKiB(flows), "KiB", 16);
}

}  // namespace kestrune::bench
