#include "platform/ping.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/scope_exit.h"
#include "platform/linux/socket_address.h"

namespace kestrune::platform {
namespace {

using Timer = std::chrono::steady_clock;

constexpr size_t kHeaderSize = 8;
using Echo = std::array<uint8_t, kHeaderSize + 8>;

Failure LastError() { return Fail(Error::FromSystem({errno, std::generic_category()})); }

// The payload is the time, which tells this echo's reply from any other.
Echo MakeRequest(bool ipv6) {
  Echo echo{static_cast<uint8_t>(ipv6 ? 128 : 8)};
  const int64_t now = Timer::now().time_since_epoch().count();
  std::memcpy(&echo[kHeaderSize], &now, sizeof now);
  uint32_t sum = 0;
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
  if (fd < 0) return errno == EPERM || errno == EACCES ? Fail(kErrPermission) : LastError();
  const ScopeExit closer([fd] { close(fd); });

  const SocketAddress peer(AddrPort(address, 0));
  const Echo request = MakeRequest(ipv6);
  const Timer::time_point start = Timer::now();
  if (connect(fd, &peer.any, peer.size) != 0 || send(fd, request.data(), request.size(), 0) < 0)
    return LastError();

  for (auto left = limit; left.count() > 0;
       left = std::chrono::ceil<std::chrono::milliseconds>(start + limit - Timer::now())) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) <= 0)
      continue;
    std::array<uint8_t, 128> packet;
    const ssize_t size = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    if (size < 0 && errno != EAGAIN) return LastError();
    if (size < std::ssize(request)) continue;
    // Counted from the end, since a raw socket puts the IP header first.
    const uint8_t* reply = packet.data() + size - request.size();
    if (reply[0] == (ipv6 ? 129 : 0) &&
        std::equal(request.begin() + kHeaderSize, request.end(), reply + kHeaderSize)) {
      return std::chrono::ceil<std::chrono::microseconds>(Timer::now() - start);
    }
  }
  return Fail(kErrTimeout);
}

}  // namespace kestrune::platform
