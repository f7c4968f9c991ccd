#include "core/Corvane/adapter/inbound/listen.h"

#include <atomic>

#include "core/Corvane/component/keepalive/keepalive.h"
#include "core/runtime/socket.h"

namespace kestrune::inbound {
namespace {

constinit std::atomic<bool> tfo_enabled = false;
constinit std::atomic<bool> mptcp_enabled = false;

// A socket at one address answers from it without being told.
bool NotesDestination(const AddrPort& local, bool answering) {
  return answering && (!local.addr.IsValid() || local.addr.IsUnspecified());
}

}  // namespace

void SetTfo(bool enabled) { tfo_enabled = enabled; }
bool Tfo() { return tfo_enabled; }
void SetMPTCP(bool enabled) { mptcp_enabled = enabled; }
bool MPTCP() { return mptcp_enabled; }

Result<AddrPort> ParseListenAddress(std::string_view address) {
  const HostPort parts = TRY(SplitHostPort(address));
  AddrPort local;
  local.addr = parts.host == "localhost" ? IpAddr::LoopbackV4() : IpAddr::ParseOrNone(parts.host);
  if (!parts.host.empty() && !local.IsValid()) return Fail("invalid network address: {}", address);
  if (!parts.port.empty()) local.port = TRY(ParsePort(parts.port));
  return local;
}

Result<StreamListenerPtr> ListenConfig::Listen(std::string_view address) const {
  const AddrPort local = TRY(ParseListenAddress(address));
  return ListenTcp(local, {.routing_mark = route_mark_,
                           .keep_alive = keepalive::Current(),
                           .fast_open = Tfo(),
                           .multipath = MPTCP()});
}

Result<PacketStreamPtr> ListenConfig::ListenPacket(std::string_view address, bool answering) const {
  const AddrPort local = TRY(ParseListenAddress(address));
  return ListenUdp(
      local, {.routing_mark = route_mark_, .note_destination = NotesDestination(local, answering)});
}

Result<PacketStreamPtr> ListenConfig::ListenReusablePacket(std::string_view address,
                                                           bool answering) const {
  const AddrPort local = TRY(ParseListenAddress(address));
  return ListenUdp(local, {.routing_mark = route_mark_,
                           .reuse_address = true,
                           .note_destination = NotesDestination(local, answering)});
}

}  // namespace kestrune::inbound
