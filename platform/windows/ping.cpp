#include "platform/ping.h"

#include "platform/windows/socket_address.h"
// After the system headers.
#include <iphlpapi.h>
// After iphlpapi.h.
#include <icmpapi.h>

#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

// As the system's headers have it, where MinGW's lack it.
struct Icmp6EchoReply {
  struct [[gnu::packed]] {
    USHORT port;
    ULONG flow_info;
    USHORT address[8];
    ULONG scope_id;
  } address;
  ULONG status;
  unsigned int round_trip_time;
};

}  // namespace

// The system's ICMP service needs no right beyond the user's, and matches replies to requests.
Result<std::chrono::microseconds> Ping(const IpAddr& address, std::chrono::milliseconds limit) {
  const bool ipv6 = address.Unmap().Is6();
  const HANDLE service = ipv6 ? Icmp6CreateFile() : IcmpCreateFile();
  if (service == INVALID_HANDLE_VALUE) return Fail(LastWindowsError());
  const auto timeout = static_cast<DWORD>(std::clamp<int64_t>(limit.count(), 1, 60'000));
  char payload[8] = "kestrun";
  // Room for the reply, its payload, an ICMP error and the service's own status.
  alignas(
      8) char reply[sizeof(Icmp6EchoReply) + sizeof(ICMP_ECHO_REPLY) + sizeof(payload) + 8 + 64];
  const auto start = std::chrono::steady_clock::now();
  DWORD count = 0;
  if (ipv6) {
    SocketAddress source(AddrPort(IpAddr::AnyV6(), 0)), peer(AddrPort(address, 0));
    count = Icmp6SendEcho2(service, nullptr, nullptr, nullptr, &source.v6, &peer.v6, payload,
                           sizeof(payload), nullptr, reply, sizeof(reply), timeout);
  } else {
    const SocketAddress peer(AddrPort(address.Unmap(), 0));
    count = IcmpSendEcho2(service, nullptr, nullptr, nullptr, peer.v4.sin_addr.s_addr, payload,
                          sizeof(payload), nullptr, reply, sizeof(reply), timeout);
  }
  const DWORD code = GetLastError();
  const auto elapsed =
      std::chrono::ceil<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  IcmpCloseHandle(service);
  const ULONG status = count == 0 ? code
                       : ipv6     ? reinterpret_cast<Icmp6EchoReply*>(reply)->status
                                  : reinterpret_cast<ICMP_ECHO_REPLY*>(reply)->Status;
  if (status == IP_SUCCESS) return elapsed;
  if (status == IP_REQ_TIMED_OUT || status == ERROR_TIMEOUT) return Fail(kErrTimeout);
  if (status == ERROR_ACCESS_DENIED) return Fail(kErrPermission);
  if (status == IP_DEST_HOST_UNREACHABLE || status == IP_DEST_NET_UNREACHABLE) {
    return Fail(kErrHostUnreachable);
  }
  return Fail("ping {}: status {}", address.ToString(), status);
}

}  // namespace kestrune::platform
