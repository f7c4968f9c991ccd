#include "platform/ping.h"

#include "platform/windows/socket_address.h"
// After the system headers.
#include <iphlpapi.h>
// After iphlpapi.h.
#include <icmpapi.h>

#include "platform/network.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

// As the system's headers have it, where MinGW's lack it.
extern "C" DWORD WINAPI IcmpSendEcho2Ex(HANDLE, HANDLE, FARPROC, void*, IPAddr source,
                                        IPAddr destination, void* data, WORD size,
                                        IP_OPTION_INFORMATION*, void* reply, DWORD reply_size,
                                        DWORD timeout);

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

namespace kestrune::platform {
namespace {

constexpr size_t kHeaderSize = 8;

// Through the system's ICMP service too, which takes the payload and gives back the reply's. The
// reply message is made again around it, with the request's identifier and sequence.
class ServiceEchoSocket final : public EchoSocket {
 public:
  ServiceEchoSocket(HANDLE service, const IpAddr& destination, const IpAddr& source)
      : service_(service), destination_(destination), source_(source) {}
  ~ServiceEchoSocket() override { IcmpCloseHandle(service_); }

  Result<Bytes> Exchange(ByteView request, std::chrono::milliseconds limit) override {
    if (request.size() < kHeaderSize) return Fail("echo request too short");
    const bool ipv6 = destination_.Is6();
    Bytes payload(request.begin() + kHeaderSize, request.end());
    const auto timeout = static_cast<DWORD>(std::clamp<int64_t>(limit.count(), 1, 60'000));
    Bytes reply(sizeof(Icmp6EchoReply) + sizeof(ICMP_ECHO_REPLY) + payload.size() + 64);
    DWORD count = 0;
    const void* data = nullptr;
    size_t size = 0;
    ULONG status = 0;
    if (ipv6) {
      SocketAddress source(AddrPort(source_, 0)), peer(AddrPort(destination_, 0));
      count = Icmp6SendEcho2(service_, nullptr, nullptr, nullptr, &source.v6, &peer.v6,
                             payload.data(), static_cast<WORD>(payload.size()), nullptr,
                             reply.data(), static_cast<DWORD>(reply.size()), timeout);
      if (count > 0) {
        status = reinterpret_cast<const Icmp6EchoReply*>(reply.data())->status;
        data = reply.data() + sizeof(Icmp6EchoReply);
        size = payload.size();
      }
    } else {
      const SocketAddress source(AddrPort(source_, 0)), peer(AddrPort(destination_, 0));
      count = IcmpSendEcho2Ex(service_, nullptr, nullptr, nullptr, source.v4.sin_addr.s_addr,
                              peer.v4.sin_addr.s_addr, payload.data(),
                              static_cast<WORD>(payload.size()), nullptr, reply.data(),
                              static_cast<DWORD>(reply.size()), timeout);
      if (count > 0) {
        const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
        status = echo->Status;
        data = echo->Data;
        size = echo->DataSize;
      }
    }
    if (count == 0) {
      const DWORD code = GetLastError();
      return code == IP_REQ_TIMED_OUT || code == ERROR_TIMEOUT ? Fail(kErrTimeout)
                                                               : Fail(WindowsError(code));
    }
    if (status != IP_SUCCESS) return Fail(kErrTimeout);
    Bytes answer(request.begin(), request.begin() + kHeaderSize);
    answer[0] = ipv6 ? 129 : 0;
    answer[2] = answer[3] = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    answer.insert(answer.end(), bytes, bytes + size);
    uint32_t sum = 0;
    for (size_t i = 0; i < answer.size(); i += 2) {
      sum += answer[i] << 8 | (i + 1 < answer.size() ? answer[i + 1] : 0);
    }
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    // IPv6 counts its pseudo-header too, which the caller puts together.
    if (!ipv6) {
      answer[2] = static_cast<uint8_t>(~sum >> 8);
      answer[3] = static_cast<uint8_t>(~sum);
    }
    return answer;
  }

 private:
  const HANDLE service_;
  const IpAddr destination_;
  const IpAddr source_;
};

}  // namespace

Result<std::unique_ptr<EchoSocket>> OpenEchoSocket(const IpAddr& destination,
                                                   const std::string& interface_name, int) {
  const IpAddr peer = destination.Unmap();
  IpAddr source = peer.Is6() ? IpAddr::AnyV6() : IpAddr::AnyV4();
  if (!interface_name.empty()) {
    bool found = false;
    for (const NetworkInterface& link : TRY(ListInterfaces())) {
      if (link.name != interface_name) continue;
      for (const IpPrefix& own : link.addresses) {
        if (own.addr().Is6() == peer.Is6() && !found) {
          source = own.addr();
          found = true;
        }
      }
    }
    if (!found) return Fail("bind to interface {}: no address of that family", interface_name);
  }
  const HANDLE service = peer.Is6() ? Icmp6CreateFile() : IcmpCreateFile();
  if (service == INVALID_HANDLE_VALUE) return Fail(LastWindowsError());
  return std::unique_ptr<EchoSocket>(std::make_unique<ServiceEchoSocket>(service, peer, source));
}

}  // namespace kestrune::platform
