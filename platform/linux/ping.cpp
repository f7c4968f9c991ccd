/*
 * Sends ICMP echo requests and waits for the replies that belong to them. Ping makes its own
 * request, sends it once and measures the time to the reply, while OpenEchoSocket gives a socket
 * whose Exchange sends a caller's request and returns the reply. Both try a datagram socket before
 * a raw one. The kernel may rewrite the identifier on a datagram socket, so replies are matched by
 * payload, and in Exchange by sequence number too.
 */
#include "platform/ping.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/scope_exit.h"
#include "platform/socket_address.h"

namespace kestrune::platform {
namespace {

using Timer = std::chrono::steady_clock;

constexpr size_t kHeaderSize = 8;
using Echo = std::array<uint8_t, kHeaderSize + 8>;

Failure LastError() { return Fail(Error::FromSystem({errno, std::generic_category()})); }

// The payload is the time, which tells this echo's reply from any other.
Echo MakeRequest(bool ipv6) {
  // The first byte is the type, echo request in ICMPv6 or ICMP; the rest starts as zero, as the
  // checksum's own field must while it is summed.
  Echo echo{static_cast<uint8_t>(ipv6 ? 128 : 8)};
  const int64_t now = Timer::now().time_since_epoch().count();
  std::memcpy(&echo[kHeaderSize], &now, sizeof now);
  uint32_t sum = 0;
  // Adds the bytes as 16-bit big-endian words, then folds the carries back in. One fold may carry
  // again: 0x1FFFF gives 0x10000, and that gives 1, whose complement 0xFFFE is stored.
  for (size_t i = 0; i < echo.size(); i += 2) sum += echo[i] << 8 | echo[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  echo[2] = static_cast<uint8_t>(~sum >> 8);
  echo[3] = static_cast<uint8_t>(~sum);
  return echo;
}

}  // namespace

Result<std::chrono::microseconds> Ping(const IpAddr& address, std::chrono::milliseconds limit) {
  const bool ipv6 = address.Is6();
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int protocol = ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  // Datagram pings are open to the groups that the system names, raw ones to the privileged.
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  // errno is that of the raw attempt, the last one made.
  if (fd < 0) return errno == EPERM || errno == EACCES ? Fail(kErrPermission) : LastError();
  const ScopeExit closer([fd] { close(fd); });

  const SocketAddress peer(AddrPort(address, 0));
  const Echo request = MakeRequest(ipv6);
  const Timer::time_point start = Timer::now();
  // Once connected, the socket receives from this peer alone, and send needs no address.
  if (connect(fd, &peer.any, peer.size) != 0 || send(fd, request.data(), request.size(), 0) < 0)
    return LastError();

  // The time left is counted from the start, so unrelated packets do not extend the limit. It is
  // rounded up, since 0.4 ms cut to 0 would end the wait too early.
  for (auto left = limit; left.count() > 0;
       left = std::chrono::ceil<std::chrono::milliseconds>(start + limit - Timer::now())) {
    pollfd readable{fd, POLLIN, 0};
    // The cap keeps the value within an int; a longer limit just takes several rounds.
    if (poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) <= 0)
      continue;
    std::array<uint8_t, 128> packet;
    // A packet that poll announced may yet be dropped, and a blocking read would then outlast the
    // limit. EAGAIN leads to another wait.
    const ssize_t size = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    if (size < 0 && errno != EAGAIN) return LastError();
    if (size < std::ssize(request)) continue;
    // Counted from the end, since a raw socket puts the IP header first.
    const uint8_t* reply = packet.data() + size - request.size();
    // A raw socket may also see echo requests, such as our own on the loopback, which carry the
    // same payload but another type.
    if (reply[0] == (ipv6 ? 129 : 0) &&
        std::equal(request.begin() + kHeaderSize, request.end(), reply + kHeaderSize)) {
      return std::chrono::ceil<std::chrono::microseconds>(Timer::now() - start);
    }
  }
  return Fail(kErrTimeout);
}

namespace {

class LinuxEchoSocket final : public EchoSocket {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  LinuxEchoSocket(int fd, bool ipv6, bool raw) : fd_(fd), ipv6_(ipv6), raw_(raw) {}
  ~LinuxEchoSocket() override { close(fd_); }

  Result<Bytes> Exchange(ByteView request, std::chrono::milliseconds limit) override {
    // The header must be whole, since bytes up to the eighth are read from the request below.
    if (request.size() < kHeaderSize) return Fail("echo request too short");
    if (send(fd_, request.data(), request.size(), 0) < 0) return LastError();
    const Timer::time_point start = Timer::now();
    std::vector<uint8_t> packet(65536);
    for (auto left = limit; left.count() > 0;
         left = std::chrono::ceil<std::chrono::milliseconds>(start + limit - Timer::now())) {
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) <= 0)
        continue;
      const ssize_t size = recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
      if (size < 0 && errno != EAGAIN) return LastError();
      if (size < 0) continue;
      // A raw IPv4 socket puts the IP header first.
      size_t at = 0;
      // The low four bits of the first byte give the header's length in words of four bytes: 0x45
      // means 5 * 4 = 20.
      if (raw_ && !ipv6_ && size > 0) at = (packet[0] & 0x0f) * 4u;
      if (size_t(size) < at + request.size()) continue;
      const uint8_t* reply = packet.data() + at;
      if (reply[0] != (ipv6_ ? 129 : 0) || reply[6] != request[6] || reply[7] != request[7] ||
          !std::equal(request.begin() + kHeaderSize, request.end(), reply + kHeaderSize)) {
        continue;
      }
      // Whatever follows the request's length is cut off, and the identifier is put back to the
      // caller's, which the kernel may have replaced on the way out.
      Bytes answer(reply, reply + request.size());
      answer[4] = request[4];
      answer[5] = request[5];
      return answer;
    }
    return Fail(kErrTimeout);
  }

 private:
  const int fd_;
  const bool ipv6_;
  const bool raw_;
};

}  // namespace

Result<std::unique_ptr<EchoSocket>> OpenEchoSocket(const IpAddr& destination,
                                                   const std::string& interface, int routing_mark) {
  const bool ipv6 = destination.Is6();
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int protocol = ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  bool raw = false;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  if (fd < 0) return errno == EPERM || errno == EACCES ? Fail(kErrPermission) : LastError();
  // The object owns the descriptor from here on, so each failure below closes it, after LastError
  // has read errno.
  auto echo = std::make_unique<LinuxEchoSocket>(fd, ipv6, raw);
  // The interface and the mark must be set before connect, which picks the route and source
  // address by them.
  if (!interface.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), interface.size()) != 0) {
    return LastError();
  }
  if (routing_mark != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_MARK, &routing_mark, sizeof(routing_mark)) != 0) {
    return LastError();
  }
  const SocketAddress peer(AddrPort(destination, 0));
  if (connect(fd, &peer.any, peer.size) != 0) return LastError();
  return std::unique_ptr<EchoSocket>(std::move(echo));
}

}  // namespace kestrune::platform
