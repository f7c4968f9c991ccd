#include "platform/socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/scope_exit.h"
#include "platform/files.h"
#include "platform/socket_address.h"

namespace kestrune::platform {
namespace {

constexpr int kFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;

int Descriptor(SocketHandle socket) { return static_cast<int>(socket); }

Error LastError(std::string_view call) {
  return Error::FromSystem({errno, std::generic_category()}).Wrap(call);
}

SocketResult Outcome(ssize_t returned) {
  if (returned >= 0) return {.count = static_cast<size_t>(returned)};
  if (errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY) return {.would_block = true};
  return {.error = {errno, std::generic_category()}};
}

bool SetOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// The system refuses a keep-alive time beyond its longest, and would keep its own, far shorter one.
int KeepAliveSeconds(std::chrono::seconds time) {
  return static_cast<int>(std::clamp<int64_t>(time.count(), 1, 32767));
}

// When the keep-alive gives up on a silent peer: after the idle time and an interval for each of
// the probes that the system sends. A peer that leaves our data unanswered gets no probes, since
// the data is sent again instead, for a quarter of an hour: the same time bounds that on the
// connections that we dial. The system holds a peer that keeps its window shut, answering or not,
// to that time as well, which is why a listener takes it off (see Listen).
int KeepAliveGiveUpMilliseconds(int fd, int idle, int interval) {
  int probes = 9;
  socklen_t size = sizeof(probes);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &size);
  const int64_t seconds = idle + int64_t{probes} * interval;
  return static_cast<int>(std::min<int64_t>(seconds * 1000, INT_MAX));
}

int OpenOfFamily(int family, SocketKind kind, bool multipath) {
  if (kind == SocketKind::kDatagram) return socket(family, SOCK_DGRAM | kFlags, 0);
  const int fd = multipath ? socket(family, SOCK_STREAM | kFlags, IPPROTO_MPTCP) : -1;
  return fd >= 0 ? fd : socket(family, SOCK_STREAM | kFlags, 0);
}

// Neither of these paces what it sends, where one that models the path, as the system's default
// may, sends each burst on a timer of its own. Reno is always there and always allowed; the other
// may be refused to a process without the right to pick any the system has.
void SetUnpacedCongestionControl(int fd) {
  for (const std::string_view name : {"cubic", "reno"}) {
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), name.size()) == 0) return;
  }
}

Status ApplyOptions(int fd, SocketKind kind, const SocketOptions& options) {
  const std::string& device = options.interface_name;
  if (!device.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size()) != 0) {
    return Fail(LastError("bind to interface " + device));
  }
  if (options.routing_mark != 0 && !SetOption(fd, SOL_SOCKET, SO_MARK, options.routing_mark)) {
    return Fail(LastError("set routing mark"));
  }
  if (kind == SocketKind::kDatagram) {
    if (options.reuse_address) SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (options.broadcast) SetOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
    return {};
  }
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (options.unpaced) SetUnpacedCongestionControl(fd);
  if (options.keep_alive) {
    const int idle = KeepAliveSeconds(options.keep_alive->idle);
    const int interval = KeepAliveSeconds(options.keep_alive->interval);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
    SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, KeepAliveGiveUpMilliseconds(fd, idle, interval));
  }
  return {};
}

int FamilyOf(int fd) {
  int family = AF_INET;
  socklen_t size = sizeof(family);
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
  return family;
}

bool FillLocalAddress(sockaddr_un& address, const std::string& path) {
  address = {.sun_family = AF_UNIX};
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  path.copy(address.sun_path, path.size());
  return true;
}

// The size of each datagram of a run that came as one, else 0.
size_t GroSegmentSize(msghdr& message) {
  size_t segment_size = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(header), sizeof(size));
      if (size > 0) segment_size = static_cast<size_t>(size);
    }
  }
  return segment_size;
}

// The address that a datagram was sent to, as ReceiveFromTo gives it.
IpAddr DestinationOf(msghdr& message) {
  IpAddr to;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      // The address that was asked, or for a broadcast the interface's own.
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      to = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&info.ipi_spec_dst), 4});
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      to = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&info.ipi6_addr), 16}).Unmap();
    }
  }
  return to.IsMulticast() ? IpAddr() : to;  // a group's can't send
}

// Room beside a datagram for all that the system may say of it.
constexpr size_t kReceivedControl =
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

// A message of one buffer, to or from `address`, with `control` for what the system is told or
// tells beside it.
msghdr OneBuffer(const SocketAddress& address, iovec& part, std::span<char> control) {
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(&address.any);
  message.msg_namelen = address.size;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  return message;
}

// Writes `info` as the one control message at the head of `control` and gives the room it takes.
template <typename Info>
size_t PutControl(char* control, int level, int type, const Info& info) {
  cmsghdr* header = reinterpret_cast<cmsghdr*>(control);
  header->cmsg_level = level;
  header->cmsg_type = type;
  header->cmsg_len = CMSG_LEN(sizeof(info));
  std::memcpy(CMSG_DATA(header), &info, sizeof(info));
  return CMSG_SPACE(sizeof(info));
}

// Writes, at `control`, the control message that sends from `source`, and gives the room it takes.
// An IPv4 source goes by the IPv4 option even on a socket of both families, whose IPv4 traffic the
// system sends as an IPv4 socket would.
size_t PutSource(char* control, const IpAddr& source) {
  if (source.Is4()) {
    in_pktinfo info{};
    CopyBytes({reinterpret_cast<uint8_t*>(&info.ipi_spec_dst), 4}, source.bytes());
    return PutControl(control, IPPROTO_IP, IP_PKTINFO, info);
  }
  in6_pktinfo info{};
  CopyBytes({reinterpret_cast<uint8_t*>(&info.ipi6_addr), 16}, source.bytes());
  return PutControl(control, IPPROTO_IPV6, IPV6_PKTINFO, info);
}

}  // namespace

Result<SocketHandle> OpenSocket(SocketKind kind, const IpAddr& family,
                                const SocketOptions& options) {
  int fd = OpenOfFamily(family.Unmap().Is4() ? AF_INET : AF_INET6, kind, options.multipath);
  if (!family.IsValid()) {
    if (fd >= 0) {
      SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    } else if (errno == EAFNOSUPPORT) {
      fd = OpenOfFamily(AF_INET, kind, options.multipath);
    }
  }
  if (fd < 0) return Fail(LastError("socket"));
  ScopeExit discard([fd] { close(fd); });
  TRY(ApplyOptions(fd, kind, options));
  discard.Dismiss();
  return fd;
}

Result<SocketHandle> OpenLocalSocket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | kFlags, 0);
  if (fd < 0) return Fail(LastError("socket"));
  return fd;
}

void CloseSocket(SocketHandle socket) { close(Descriptor(socket)); }

void ForgetSocket(SocketHandle) {}

void ResetOnClose(SocketHandle socket) {
  const linger at_once{.l_onoff = 1, .l_linger = 0};
  setsockopt(Descriptor(socket), SOL_SOCKET, SO_LINGER, &at_once, sizeof(at_once));
}

Status Bind(SocketHandle socket, const AddrPort& local) {
  AddrPort endpoint = local;
  if (!endpoint.IsValid()) {
    endpoint.addr = FamilyOf(Descriptor(socket)) == AF_INET ? IpAddr::AnyV4() : IpAddr::AnyV6();
  }
  const SocketAddress address(endpoint);
  if (bind(Descriptor(socket), &address.any, address.size) != 0) return Fail(LastError("bind"));
  return {};
}

Status Listen(SocketHandle socket, const AddrPort& local, const SocketOptions& options) {
  const int fd = Descriptor(socket);
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (options.fast_open) SetOption(fd, IPPROTO_TCP, TCP_FASTOPEN, SOMAXCONN);
  // What connects here are programs and clients, which keep their window shut while they pause,
  // and the system holds a peer that does to the user time-out as one that vanished: accepted
  // connections are held to that bound only while their peer answers nothing, which their
  // writers look at (see SilentPeerBound).
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 0);
  TRY(Bind(socket, local));
  // Of two sockets that bound one port at the same moment, the second learns it only here.
  if (listen(fd, SOMAXCONN) != 0) return Fail(LastError("bind"));
  return {};
}

// Owner-only before it listens, so that nobody else ever connects in between.
Status ListenLocal(SocketHandle socket, const std::string& path) {
  sockaddr_un address;
  if (!FillLocalAddress(address, path) ||
      bind(Descriptor(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return Fail(LastError("bind"));
  }
  TRY(RestrictToOwner(path));
  if (listen(Descriptor(socket), SOMAXCONN) != 0) return Fail(LastError("listen"));
  return {};
}

SocketResult Accept(SocketHandle listener, SocketHandle& accepted, AddrPort& peer) {
  SocketAddress address;
  do {
    accepted = accept4(Descriptor(listener), &address.any, &address.size, kFlags);
  } while (accepted < 0 && errno == ECONNABORTED);
  if (accepted >= 0) peer = ToEndpoint(address.any);
  return Outcome(accepted);
}

bool DeferConnect(SocketHandle socket) {
  return SetOption(Descriptor(socket), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1);
}

SocketResult Connect(SocketHandle socket, const AddrPort& remote) {
  const SocketAddress address(remote);
  int returned = connect(Descriptor(socket), &address.any, address.size);
  // A peer on this machine has usually answered by now, which saves a round through the loop.
  if (returned != 0 && errno == EINPROGRESS && remote.addr.IsLoopback()) {
    returned = connect(Descriptor(socket), &address.any, address.size);
  }
  return Outcome(returned != 0 && errno == EISCONN ? 0 : returned);
}

bool ConnectFailureWakesWriters() { return true; }

bool WatchesMoveBetweenLoops() { return true; }

SocketResult ConnectLocal(SocketHandle socket, const std::string& path) {
  sockaddr_un address;
  if (!FillLocalAddress(address, path)) return Outcome(-1);
  return Outcome(
      connect(Descriptor(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
}

Result<int64_t> LocalServerProcessId(SocketHandle socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(Descriptor(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return Fail(LastError("getsockopt"));
  }
  return peer.pid;
}

SocketResult Receive(SocketHandle socket, MutableBytes buffer) {
  return Outcome(recv(Descriptor(socket), buffer.data(), buffer.size(), 0));
}

SocketResult ReceiveRuns(SocketHandle socket, MutableBytes buffer, size_t each) {
  // Each message is a read of its own, which goes on to the next while the socket holds more.
  std::array<iovec, kMostReadsInARun> parts;
  std::array<mmsghdr, kMostReadsInARun> messages{};
  size_t count = 0;
  for (size_t at = 0; at < buffer.size() && count < kMostReadsInARun; at += each, ++count) {
    parts[count] = {buffer.data() + at, std::min(each, buffer.size() - at)};
    messages[count].msg_hdr.msg_iov = &parts[count];
    messages[count].msg_hdr.msg_iovlen = 1;
  }
  const int received =
      recvmmsg(Descriptor(socket), messages.data(), static_cast<unsigned>(count), 0, nullptr);
  if (received < 0) return Outcome(received);
  // A read that came up short may be followed by one that found bytes that came meanwhile.
  size_t taken = 0;
  for (int i = 0; i < received; ++i) {
    const size_t size = messages[i].msg_len;
    if (size > 0 && parts[i].iov_base != buffer.data() + taken) {
      std::memmove(buffer.data() + taken, parts[i].iov_base, size);
    }
    taken += size;
  }
  return {.count = taken};
}

SocketResult Probe(SocketHandle socket) {
  uint8_t byte;
  return Outcome(recv(Descriptor(socket), &byte, 1, MSG_PEEK));
}

SocketResult Send(SocketHandle socket, std::span<const ByteView> parts) {
  if (parts.size() == 1) {
    return Outcome(send(Descriptor(socket), parts[0].data(), parts[0].size(), MSG_NOSIGNAL));
  }
  std::array<iovec, 16> vectors;
  msghdr message{.msg_iov = vectors.data(), .msg_iovlen = std::min(parts.size(), vectors.size())};
  for (size_t i = 0; i < message.msg_iovlen; ++i) {
    vectors[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  }
  return Outcome(sendmsg(Descriptor(socket), &message, MSG_NOSIGNAL));
}

SocketResult ShutdownSend(SocketHandle socket) {
  return Outcome(shutdown(Descriptor(socket), SHUT_WR));
}

SocketResult ReceiveFrom(SocketHandle socket, MutableBytes buffer, AddrPort& from) {
  SocketAddress address;
  const ssize_t returned =
      recvfrom(Descriptor(socket), buffer.data(), buffer.size(), 0, &address.any, &address.size);
  if (returned >= 0) from = ToEndpoint(address.any);
  return Outcome(returned);
}

bool EnableDestinationInfo(SocketHandle socket) {
  // A socket of both families says of IPv4 datagrams only as an IPv4 socket would.
  const bool v4 = SetOption(Descriptor(socket), IPPROTO_IP, IP_PKTINFO, 1);
  const bool v6 = SetOption(Descriptor(socket), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  return v4 || v6;
}

SocketResult ReceiveFromTo(SocketHandle socket, MutableBytes buffer, AddrPort& from, IpAddr& to) {
  SocketAddress address;
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[kReceivedControl];
  msghdr message = OneBuffer(address, part, control);
  const ssize_t returned = recvmsg(Descriptor(socket), &message, 0);
  if (returned < 0) return Outcome(returned);
  from = ToEndpoint(address.any);
  to = DestinationOf(message);
  return Outcome(returned);
}

SocketResult SendFromTo(SocketHandle socket, ByteView payload, const AddrPort& to,
                        const IpAddr& from) {
  const IpAddr source = from.Unmap();
  if (!source.IsValid()) return SendTo(socket, payload, to);
  SocketAddress address(to);
  iovec part{const_cast<uint8_t*>(payload.data()), payload.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr message = OneBuffer(address, part, control);
  message.msg_controllen = PutSource(control, source);
  return Outcome(sendmsg(Descriptor(socket), &message, MSG_NOSIGNAL));
}

void SetBufferSizes(SocketHandle socket, int bytes) {
  SetOption(Descriptor(socket), SOL_SOCKET, SO_RCVBUF, bytes);
  SetOption(Descriptor(socket), SOL_SOCKET, SO_SNDBUF, bytes);
}

void SetTrafficClass(SocketHandle socket, int dscp) {
  SetOption(Descriptor(socket), IPPROTO_IP, IP_TOS, dscp << 2);
  SetOption(Descriptor(socket), IPPROTO_IPV6, IPV6_TCLASS, dscp << 2);
}

bool EnableReceiveOffload(SocketHandle socket) {
  return SetOption(Descriptor(socket), SOL_UDP, UDP_GRO, 1);
}

SocketResult ReceiveSegments(SocketHandle socket, MutableBytes buffer, AddrPort& from,
                             size_t& segment_size) {
  SocketAddress address;
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = OneBuffer(address, part, control);
  const ssize_t returned = recvmsg(Descriptor(socket), &message, 0);
  segment_size = 0;
  if (returned >= 0) {
    from = ToEndpoint(address.any);
    segment_size = GroSegmentSize(message);
  }
  return Outcome(returned);
}

SocketResult ReceiveBatch(SocketHandle socket, std::span<ReceivedDatagram> slots) {
  constexpr size_t kMost = 16;
  struct Room {
    SocketAddress address;
    iovec part;
    alignas(cmsghdr) char control[kReceivedControl];
  };
  std::array<Room, kMost> rooms;
  std::array<mmsghdr, kMost> messages{};
  const size_t count = std::min(slots.size(), kMost);
  for (size_t i = 0; i < count; ++i) {
    Room& room = rooms[i];
    room.part = {slots[i].buffer.data(), slots[i].buffer.size()};
    messages[i].msg_hdr = OneBuffer(room.address, room.part, room.control);
  }
  const int received =
      recvmmsg(Descriptor(socket), messages.data(), static_cast<unsigned>(count), 0, nullptr);
  if (received < 0) return Outcome(received);
  for (int i = 0; i < received; ++i) {
    msghdr& message = messages[i].msg_hdr;
    ReceivedDatagram& slot = slots[i];
    slot.from = ToEndpoint(rooms[i].address.any);
    slot.size = std::min<size_t>(messages[i].msg_len, slot.buffer.size());
    slot.segment_size = GroSegmentSize(message);
    slot.to = DestinationOf(message);
  }
  return {.count = static_cast<size_t>(received)};
}

// Linux lets a socket of both families send to a plain IPv4 address.
SocketResult SendTo(SocketHandle socket, ByteView payload, const AddrPort& to) {
  const SocketAddress address(to);
  return Outcome(sendto(Descriptor(socket), payload.data(), payload.size(), MSG_NOSIGNAL,
                        &address.any, address.size));
}

SocketResult SendBatch(SocketHandle socket, std::span<const OutgoingDatagram> datagrams) {
  constexpr size_t kMost = 16;
  std::array<SocketAddress, kMost> addresses;
  std::array<iovec, kMost> parts;
  std::array<mmsghdr, kMost> messages{};
  const size_t count = std::min(datagrams.size(), kMost);
  for (size_t i = 0; i < count; ++i) {
    addresses[i] = SocketAddress(datagrams[i].to);
    parts[i] = {const_cast<uint8_t*>(datagrams[i].payload.data()), datagrams[i].payload.size()};
    msghdr& message = messages[i].msg_hdr;
    message.msg_name = &addresses[i].any;
    message.msg_namelen = addresses[i].size;
    message.msg_iov = &parts[i];
    message.msg_iovlen = 1;
  }
  if (count == 0) return {};
  const int sent =
      sendmmsg(Descriptor(socket), messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
  if (sent < 0) return Outcome(sent);
  return {.count = static_cast<size_t>(sent)};
}

SocketResult SendSegments(SocketHandle socket, ByteView datagrams, size_t segment_size,
                          const AddrPort& to, const IpAddr& from) {
  // Whether the kernel splits datagrams for us at all; known after the first try. A run that it
  // refuses for the run's own sake, one from an address that can't send (EINVAL) or through a
  // device that can't checksum what it splits (EIO), says nothing of the runs of other connections
  // and other routes: that one goes one by one.
  static std::atomic<bool> offload = true;
  constexpr size_t kMaxSegments = 64;
  if (offload.load(std::memory_order_relaxed) && datagrams.size() <= segment_size * kMaxSegments &&
      datagrams.size() <= 65000) {
    const SocketAddress address(to);
    iovec part{const_cast<uint8_t*>(datagrams.data()), datagrams.size()};
    alignas(
        cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message = OneBuffer(address, part, control);
    size_t used = PutControl(control, SOL_UDP, UDP_SEGMENT, static_cast<uint16_t>(segment_size));
    if (const IpAddr source = from.Unmap(); source.IsValid())
      used += PutSource(control + used, source);
    message.msg_controllen = used;
    const SocketResult sent = Outcome(sendmsg(Descriptor(socket), &message, MSG_NOSIGNAL));
    const int error = sent.error.value();
    if (error != EIO && error != EINVAL && error != ENOPROTOOPT && error != EOPNOTSUPP) return sent;
    if (error == ENOPROTOOPT || error == EOPNOTSUPP)
      offload.store(false, std::memory_order_relaxed);
  }
  return {.error = std::make_error_code(std::errc::operation_not_supported)};
}

AddrPort LocalAddress(SocketHandle socket) {
  SocketAddress address;
  if (getsockname(Descriptor(socket), &address.any, &address.size) != 0) return {};
  return ToEndpoint(address.any);
}

std::chrono::milliseconds SilentPeerBound(SocketHandle listener) {
  const int fd = Descriptor(listener);
  int on = 0;
  socklen_t size = sizeof(on);
  if (getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size) != 0 || on == 0) return {};
  int idle = 0;
  int interval = 0;
  size = sizeof(idle);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
  size = sizeof(interval);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size);
  return std::chrono::milliseconds(KeepAliveGiveUpMilliseconds(fd, idle, interval));
}

// The system counts the probes of a shut window that went unanswered in a row, and starts again
// at each answer.
std::chrono::milliseconds UnansweredFor(SocketHandle socket) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (getsockopt(Descriptor(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  if (info.tcpi_unacked == 0 && info.tcpi_probes < 2) return {};
  return std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

}  // namespace kestrune::platform
