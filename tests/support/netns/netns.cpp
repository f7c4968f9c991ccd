#include "tests/support/netns/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/runtime/channel.h"
#include "core/wire/ipstack/packet_queue.h"
#include "tests/support/process.h"

namespace kestrune::test {
namespace {

void Check(const Result<std::string>& result, const std::string& what) {
  if (!result) {
    throw std::runtime_error(what + ": " + result.error().text() +
                             " (the kernel peer tests need root, iproute2 and nftables)");
  }
}

class TunDevice final : public ipstack::PacketDevice {
 public:
  TunDevice(int fd, size_t mtu) : fd_(fd), mtu_(mtu), arrived_(4096) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { Pump(); });
  }
  ~TunDevice() override {
    Close();
    reader_.join();
    ::close(fd_);
  }

  Result<Buffer> ReadPacket() override {
    Result<Buffer> packet = arrived_.Receive();
    if (!packet) return Fail(kErrClosed);
    return packet;
  }

  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    return ipstack::ReceivePackets(arrived_, packets);
  }

  Status WritePacket(ByteView packet) override {
    if (stopped_) return Fail(kErrClosed);
    // A full queue of the adapter loses the packet, as a link would.
    (void)!::write(fd_, packet.data(), packet.size());
    return {};
  }

  void Close() override {
    stopped_ = true;
    arrived_.Close();
  }
  size_t Mtu() const override { return mtu_; }

 private:
  void Pump() {
    while (!stopped_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      // Everything queued, before polling again.
      while (!stopped_) {
        Buffer packet(mtu_);
        const ssize_t count = ::read(fd_, packet.data(), packet.size());
        if (count <= 0) break;
        packet.Truncate(static_cast<size_t>(count));
        (void)arrived_.TrySend(std::move(packet));
      }
    }
  }

  const int fd_;
  const size_t mtu_;
  Channel<Buffer> arrived_;
  std::atomic<bool> stopped_ = false;
  std::thread reader_;
};

}  // namespace

Namespace::Namespace(const std::string& tag) : name_(fmt::format("kt-{}-{}", tag, getpid())) {
  (void)RunProgram({"ip", "netns", "del", name_});
  Check(RunProgram({"ip", "netns", "add", name_}), "ip netns add " + name_);
  Ip({"link", "set", "lo", "up"});
}

Namespace::~Namespace() { (void)RunProgram({"ip", "netns", "del", name_}); }

void Namespace::Ip(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {"ip", "-n", name_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Check(RunProgram(command), fmt::format("{}", fmt::join(command, " ")));
}

void Namespace::AddLinkPair(const std::string& link, const std::string& peer) const {
  Ip({"link", "add", link, "type", "veth", "peer", "name", peer});
  Ip({"link", "set", link, "up"});
  Ip({"link", "set", peer, "up"});
}

Result<std::string> Namespace::Exec(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {"ip", "netns", "exec", name_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProgram(command);
}

void Namespace::Nft(const std::string& rules) const {
  Check(RunProgram({"ip", "netns", "exec", name_, "nft", "-f", "-"}, {.input = rules}), "nft");
}

InNamespace::InNamespace(const std::string& name) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    throw std::runtime_error("can't enter namespace " + name + ": " + std::strerror(errno));
  }
  ::close(target);
}

InNamespace::~InNamespace() {
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

ipstack::PacketDevicePtr OpenTun(const std::string& ns, const std::string& name, size_t mtu) {
  int fd;
  {
    const InNamespace inside(ns);
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("/dev/net/tun: ") + std::strerror(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(errno));
    }
  }
  Check(RunProgram({"ip", "-n", ns, "link", "set", name, "mtu", std::to_string(mtu), "up"}),
        "ip link set " + name);
  return std::make_shared<TunDevice>(fd, mtu);
}

std::string OpenTcpConnections(const std::string& ns) {
  const Result<std::string> listed = RunProgram(
      {"ip", "netns", "exec", ns, "ss", "-Htn", "state", "connected", "exclude", "time-wait"});
  Check(listed, "ss");
  return *listed;
}

int KernelSocket(const Namespace& ns, int type) {
  const InNamespace inside(ns);
  const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int no = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  return fd;
}

sockaddr_in6 KernelAddress(const AddrPort& endpoint) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(endpoint.port);
  const auto bytes = endpoint.addr.As16();
  std::memcpy(&address.sin6_addr, bytes.data(), 16);
  return address;
}

}  // namespace kestrune::test
