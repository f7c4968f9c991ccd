/*
 * Puts the platform's socket calls on top of Winsock. Sockets are opened non-blocking, and the
 * calls that move data report through Outcome a count, would_block or an error, so that a caller
 * can wait and try again. Addresses pass through AddressFor on the way out, which lets one IPv6
 * socket serve IPv4 peers as well. Local sockets are TCP sockets tied to a named pipe by a bridge,
 * and the bridge's records go by socket handle, so sockets must be closed through CloseSocket.
 * Where Windows lacks a feature, the call says so or does the plain equivalent, such as one
 * datagram for a batch.
 */
#include "platform/socket.h"

#include "platform/windows/socket_address.h"
// After the system headers.
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <netioapi.h>

#include <cstring>

#include "base/scope_exit.h"
#include "base/text.h"
#include "platform/windows/pipe_bridge.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/keep_alive.h"
#include "platform/windows_text/pipe_names.h"

namespace kestrune::platform {
namespace {

// Not in MinGW's headers.
constexpr int kTcpFastOpen = 15;
// The two numbers are equal but are set at different levels, IPPROTO_IP and IPPROTO_IPV6, and take
// the index in different byte orders; see ApplyOptions.
constexpr int kUnicastInterface4 = 31;
constexpr int kUnicastInterface6 = 31;
constexpr DWORD kUdpConnectionReset = IOC_IN | IOC_VENDOR | 12;
constexpr DWORD kUdpNetworkReset = IOC_IN | IOC_VENDOR | 15;

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Reads the thread's last error, so it must run before another call can replace it.
Error LastError(std::string_view call) {
  return Error::FromSystem(WindowsErrorCode(WSAGetLastError())).Wrap(call);
}

// Turns the return value of a Winsock call into a result. The error code is read here, so nothing
// that may change it should come between the call and this one. For a stream read, a count of 0
// without an error is the end of the stream.
SocketResult Outcome(int returned) {
  if (returned != SOCKET_ERROR) return {.count = static_cast<size_t>(returned)};
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEALREADY) {
    return {.would_block = true};
  }
  return {.error = WindowsErrorCode(code)};
}

bool SetOption(SOCKET socket, int level, int name, int value) {
  return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

// Asks the system, since a handle doesn't carry its family. When the question fails, the socket is
// taken for IPv4.
int FamilyOf(SOCKET socket) {
  WSAPROTOCOL_INFOW info{};
  int size = sizeof(info);
  if (getsockopt(socket, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &size) !=
      0) {
    return AF_INET;
  }
  return info.iAddressFamily;
}

// A socket of both families reaches IPv4 peers at their mapped addresses.
SocketAddress AddressFor(SOCKET socket, const AddrPort& endpoint) {
  if (endpoint.addr.Unmap().Is4() && FamilyOf(socket) == AF_INET6) {
    SocketAddress mapped(AddrPort(IpAddr::AnyV6(), endpoint.port));
    // The address was built from AnyV6 to set the family and port; only its 16 address bytes are
    // replaced.
    CopyBytes({reinterpret_cast<uint8_t*>(&mapped.v6.sin6_addr), 16}, endpoint.addr.Unmap().As16());
    return mapped;
  }
  return SocketAddress(endpoint);
}

// On failure INVALID_SOCKET is returned with the last error left in place, which OpenSocket reads
// to decide on its fallback. Child processes do not inherit the handle.
SOCKET OpenOfFamily(int family, SocketKind kind) {
  StartSockets();
  const bool stream = kind == SocketKind::kStream;
  const SOCKET socket =
      WSASocketW(family, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                 nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return socket;
  u_long nonblocking = 1;
  ioctlsocket(socket, FIONBIO, &nonblocking);
  return socket;
}

// The system has no direct way here from alias to index, so the name goes through the LUID; a
// failure of either step is reported as a missing interface.
Result<ULONG> InterfaceIndex(const std::string& name) {
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  if (ConvertInterfaceAliasToLuid(Wide(name).c_str(), &luid) != NO_ERROR ||
      ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
    return Fail("bind to interface {}: no such interface", name);
  }
  return index;
}

// Only the binding to an interface can fail the call, because traffic leaving by another interface
// would break what was asked. The other options are best effort, and their results are ignored.
Status ApplyOptions(SOCKET socket, int family, bool both_families, SocketKind kind,
                    const SocketOptions& options) {
  if (!options.interface_name.empty()) {
    const ULONG index = TRY(InterfaceIndex(options.interface_name));
    // IPv4 takes the index in network order, IPv6 in the host's. A socket of both families needs
    // both, or what it sends to IPv4 peers would leave by any interface.
    const bool bound =
        (family == AF_INET || SetOption(socket, IPPROTO_IPV6, kUnicastInterface6, index)) &&
        ((family == AF_INET6 && !both_families) ||
         SetOption(socket, IPPROTO_IP, kUnicastInterface4, htonl(index)));
    if (!bound) return Fail(LastError("bind to interface " + options.interface_name));
  }
  if (kind == SocketKind::kDatagram) {
    if (options.reuse_address) SetOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
    if (options.broadcast) SetOption(socket, SOL_SOCKET, SO_BROADCAST, 1);
    // Otherwise an ICMP "port unreachable", or "time exceeded", for one peer fails the next read
    // from any.
    for (const DWORD told : {kUdpConnectionReset, kUdpNetworkReset}) {
      BOOL report = FALSE;
      DWORD ignored = 0;
      WSAIoctl(socket, told, &report, sizeof(report), nullptr, 0, &ignored, nullptr, nullptr);
    }
    return {};
  }
  SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  if (options.keep_alive) {
    // The first field switches keep-alive on; the other two are the idle time and the interval,
    // both in milliseconds.
    tcp_keepalive settings{1, KeepAliveMilliseconds(options.keep_alive->idle),
                           KeepAliveMilliseconds(options.keep_alive->interval)};
    DWORD ignored = 0;
    WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0, &ignored, nullptr,
             nullptr);
  }
  return {};
}

// Writes `info` as the one control message at the head of `control` and gives the room it takes.
template <typename Info>
ULONG PutControl(char* control, int level, int type, const Info& info) {
  // `control` must be aligned for WSACMSGHDR. The length leaves out the padding at the end and the
  // returned room includes it: on 64-bit Windows an IN6_PKTINFO of 20 bytes after a header of 16
  // has a length of 36 and takes 40.
  WSACMSGHDR* header = reinterpret_cast<WSACMSGHDR*>(control);
  header->cmsg_level = level;
  header->cmsg_type = type;
  header->cmsg_len = WSA_CMSG_LEN(sizeof(info));
  std::memcpy(WSA_CMSG_DATA(header), &info, sizeof(info));
  return static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(info)));
}

}  // namespace

Result<SocketHandle> OpenSocket(SocketKind kind, const IpAddr& family,
                                const SocketOptions& options) {
  // A mapped IPv4 address counts as IPv4. An invalid address asks for both families and starts as
  // IPv6.
  int chosen = family.Unmap().Is4() ? AF_INET : AF_INET6;
  SOCKET socket = OpenOfFamily(chosen, kind);
  bool both_families = false;
  if (!family.IsValid()) {
    if (socket != INVALID_SOCKET) {
      // Windows makes IPv6 sockets take IPv6 alone unless told otherwise. If the option is
      // refused, the socket stays IPv6 only and ApplyOptions treats it so.
      both_families = SetOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    } else if (WSAGetLastError() == WSAEAFNOSUPPORT) {
      // A system without IPv6 still gets a socket, for IPv4 alone; `chosen` changes too, so that
      // the options match it.
      socket = OpenOfFamily(chosen = AF_INET, kind);
    }
  }
  if (socket == INVALID_SOCKET) return Fail(LastError("socket"));
  // Closes the socket when ApplyOptions fails and TRY returns; dismissed once the caller is to own
  // it.
  ScopeExit discard([socket] { closesocket(socket); });
  TRY(ApplyOptions(socket, chosen, both_families, kind, options));
  discard.Dismiss();
  return static_cast<SocketHandle>(socket);
}

// The other end is a pipe, reached through a bridge: see ConnectLocal.
Result<SocketHandle> OpenLocalSocket() {
  // BridgeToPipe wants an unconnected TCP socket that does not block, which is what this makes.
  const SOCKET socket = OpenOfFamily(AF_INET, SocketKind::kStream);
  if (socket == INVALID_SOCKET) return Fail(LastError("socket"));
  SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  return static_cast<SocketHandle>(socket);
}

void CloseSocket(SocketHandle socket) {
  // The records go first: once the handle is closed, the system may give the same value to a new
  // socket, and forgetting it then would hit the wrong one.
  ForgetSocket(socket);
  closesocket(Native(socket));
}

// Drops what the bridge keeps under this handle, as a listener or as a connected socket, and
// leaves the socket itself open.
void ForgetSocket(SocketHandle socket) {
  StopServingPipe(socket);
  ForgetBridge(socket);
}

void ResetOnClose(SocketHandle socket) {
  // Lingering for zero seconds makes closesocket reset the connection and drop unsent data instead
  // of ending it in order.
  const linger at_once{1, 0};
  setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&at_once),
             sizeof(at_once));
}

Status Bind(SocketHandle socket, const AddrPort& local) {
  AddrPort endpoint = local;
  if (!endpoint.IsValid()) {
    // Without a valid address the socket binds to any address of its own family, and the port
    // asked for is kept.
    endpoint.addr = FamilyOf(Native(socket)) == AF_INET ? IpAddr::AnyV4() : IpAddr::AnyV6();
  }
  const SocketAddress address = AddressFor(Native(socket), endpoint);
  if (bind(Native(socket), &address.any, address.size) == 0) return {};
  // A port that another socket holds for its exclusive use, or that the system keeps for itself,
  // is refused as "access denied": to the caller, it is in use.
  const int code = WSAGetLastError();
  return Fail(
      Error::FromSystem(WindowsErrorCode(code == WSAEACCES ? WSAEADDRINUSE : code)).Wrap("bind"));
}

// On Windows SO_REUSEADDR would let another socket take the port away; exclusive use is what
// other systems give a listener by default.
Status Listen(SocketHandle socket, const AddrPort& local, const SocketOptions& options) {
  const SOCKET native = Native(socket);
  // This has to be set before the bind, as it has no effect on an address already bound.
  SetOption(native, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  if (options.fast_open) SetOption(native, IPPROTO_TCP, kTcpFastOpen, 1);
  TRY(Bind(socket, local));
  if (listen(native, SOMAXCONN) != 0) return Fail(LastError("bind"));
  return {};
}

Status ListenLocal(SocketHandle socket, const std::string& path) {
  return ServePipe(socket, TRY(PipeNameForPath(path)));
}

SocketResult Accept(SocketHandle listener, SocketHandle& accepted, AddrPort& peer) {
  SocketAddress address;
  SOCKET socket = INVALID_SOCKET;
  // WSAECONNRESET means that a waiting client left before it was taken in. That is no fault of the
  // listener, so the next one is tried.
  do {
    // accept overwrites the size with the length of the peer's address, so each try starts from a
    // fresh one.
    address = SocketAddress();
    socket = accept(Native(listener), &address.any, &address.size);
  } while (socket == INVALID_SOCKET && WSAGetLastError() == WSAECONNRESET);
  if (socket == INVALID_SOCKET) return Outcome(SOCKET_ERROR);
  // A connection that didn't come through the pipe is closed and reported as if nobody had come,
  // with `accepted` and `peer` untouched.
  if (!IsFromPipe(listener, ToEndpoint(address.any))) {
    closesocket(socket);
    return {.would_block = true};
  }
  // accept has no flag against inheritance as WSASocketW has, so it is taken off afterwards.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  accepted = static_cast<SocketHandle>(socket);
  peer = ToEndpoint(address.any);
  return {};
}

bool DeferConnect(SocketHandle) { return false; }

// A second call, once the socket is writable, tells how the first went.
SocketResult Connect(SocketHandle socket, const AddrPort& remote) {
  const SOCKET native = Native(socket);
  const SocketAddress address = AddressFor(native, remote);
  if (connect(native, &address.any, address.size) == 0) return {};
  const int code = WSAGetLastError();
  // On the second call this is the sign of success.
  if (code == WSAEISCONN) return {};
  // These three codes can mean that an earlier attempt is still under way, so they are not
  // reported as failures yet. Other codes go straight to Outcome, which reads the last error
  // again.
  if (code != WSAEALREADY && code != WSAEINVAL && code != WSAEWOULDBLOCK)
    return Outcome(SOCKET_ERROR);
  // SO_ERROR holds the reason if the attempt has failed in the meantime; zero means that it is
  // still pending.
  int failure = 0;
  int size = sizeof(failure);
  getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
  if (failure != 0) return {.error = WindowsErrorCode(failure)};
  return {.would_block = true};
}

// The system tells of a failed connection among the exceptions, which the reactor does not watch
// for writers.
bool ConnectFailureWakesWriters() { return false; }

// A socket stays with the completion port that it was first tied to.
bool WatchesMoveBetweenLoops() { return false; }

SocketResult ConnectLocal(SocketHandle socket, const std::string& path) {
  const Result<std::string> name = PipeNameForPath(path);
  // Whatever kept the path from becoming a pipe name is reported under this one code.
  if (!name) return {.error = std::make_error_code(std::errc::filename_too_long)};
  const Status bridged = BridgeToPipe(socket, *name);
  if (bridged) return {};
  // A pipe that doesn't exist is told apart from other failures, such as a busy one, which count
  // as a refusal. The bridge gives its answer at once, so would_block is not among the results.
  return {.error = std::make_error_code(bridged.error().Is(kErrNotExist)
                                            ? std::errc::no_such_file_or_directory
                                            : std::errc::connection_refused)};
}

Result<int64_t> LocalServerProcessId(SocketHandle socket) { return BridgedPipeServer(socket); }

SocketResult Receive(SocketHandle socket, MutableBytes buffer) {
  // recv takes an int, so a larger buffer is filled only up to INT_MAX in one call.
  return Outcome(recv(Native(socket), reinterpret_cast<char*>(buffer.data()),
                      static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX)), 0));
}

// Reads in pieces of `each` until the buffer is full, the limit of reads is reached or a piece
// comes back short. With `each` 16,384 and a buffer of 40,000, the pieces are 16,384, 16,384 and
// 7,232, if the limit allows three.
SocketResult ReceiveRuns(SocketHandle socket, MutableBytes buffer, size_t each) {
  size_t taken = 0;
  for (size_t run = 0; run < kMostReadsInARun && taken < buffer.size(); ++run) {
    const size_t asked = std::min(each, buffer.size() - taken);
    const SocketResult read = Receive(socket, buffer.subspan(taken, asked));
    // Bytes already taken must not be lost, so they are reported first; the caller meets the error
    // or the wait on its next call.
    if (read.error || read.would_block) return taken > 0 ? SocketResult{.count = taken} : read;
    taken += read.count;
    // A short piece suggests that nothing more is waiting, and stopping saves a call that would
    // likely block. The end of the stream, with a count of 0, stops here too.
    if (read.count < asked) break;
  }
  return {.count = taken};
}

SocketResult Probe(SocketHandle socket) {
  char byte;
  // The byte stays in the queue for the next read: 1 means that data waits, 0 that the peer has
  // ended its stream.
  return Outcome(recv(Native(socket), &byte, 1, MSG_PEEK));
}

// Sends up to 16 parts in one call, each cut to 2^30 bytes. The count may therefore fall short of
// the total, and the caller has to send the rest.
SocketResult Send(SocketHandle socket, std::span<const ByteView> parts) {
  std::array<WSABUF, 16> vectors;
  const size_t count = std::min(parts.size(), vectors.size());
  for (size_t i = 0; i < count; ++i) {
    vectors[i] = {static_cast<ULONG>(std::min<size_t>(parts[i].size(), 1 << 30)),
                  reinterpret_cast<char*>(const_cast<uint8_t*>(parts[i].data()))};
  }
  DWORD sent = 0;
  if (WSASend(Native(socket), vectors.data(), static_cast<DWORD>(count), &sent, 0, nullptr,
              nullptr) != 0) {
    return Outcome(SOCKET_ERROR);
  }
  return {.count = sent};
}

SocketResult ShutdownSend(SocketHandle socket) {
  return Outcome(shutdown(Native(socket), SD_SEND));
}

SocketResult ReceiveFrom(SocketHandle socket, MutableBytes buffer, AddrPort& from) {
  SocketAddress address;
  const int size = static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX));
  const int returned = recvfrom(Native(socket), reinterpret_cast<char*>(buffer.data()), size, 0,
                                &address.any, &address.size);
  // Other systems cut a datagram that is too long to the buffer without a word.
  if (returned == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
    // The sender's address is filled in even though the call reports an error. The count is the
    // full buffer, and the cut part is lost.
    from = ToEndpoint(address.any);
    return {.count = static_cast<size_t>(size)};
  }
  if (returned != SOCKET_ERROR) from = ToEndpoint(address.any);
  return Outcome(returned);
}

SocketResult SendTo(SocketHandle socket, ByteView payload, const AddrPort& to) {
  const SocketAddress address = AddressFor(Native(socket), to);
  return Outcome(sendto(Native(socket), reinterpret_cast<const char*>(payload.data()),
                        static_cast<int>(payload.size()), 0, &address.any, address.size));
}

bool EnableDestinationInfo(SocketHandle socket) {
  // A socket of both families says of IPv4 datagrams only as an IPv4 socket would.
  const bool v4 = SetOption(Native(socket), IPPROTO_IP, IP_PKTINFO, 1);
  // One of the two may fail on a socket of a single family, so either success is enough.
  const bool v6 = SetOption(Native(socket), IPPROTO_IPV6, IPV6_PKTINFO, 1);
  return v4 || v6;
}

SocketResult ReceiveFromTo(SocketHandle socket, MutableBytes buffer, AddrPort& from, IpAddr& to) {
  // WSARecvMsg is reached through a pointer that has to be asked for on some socket. The first
  // call looks it up on a short-lived UDP socket and later calls reuse it. If that fails,
  // datagrams still arrive, but `to` stays empty.
  static const LPFN_WSARECVMSG receive = [] {
    LPFN_WSARECVMSG found = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD size = 0;
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    WSAIoctl(probe, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &found, sizeof(found),
             &size, nullptr, nullptr);
    closesocket(probe);
    return found;
  }();
  if (receive == nullptr) {
    to = {};
    return ReceiveFrom(socket, buffer, from);
  }
  SocketAddress address;
  WSABUF part{static_cast<ULONG>(std::min<size_t>(buffer.size(), INT_MAX)),
              reinterpret_cast<char*>(buffer.data())};
  // Room for a message of each family, since EnableDestinationInfo asks for both. The alignment is
  // needed because the headers are read in place.
  alignas(WSACMSGHDR) char
      control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) + WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))] = {};
  WSAMSG message{};
  message.name = &address.any;
  message.namelen = address.size;
  message.lpBuffers = &part;
  message.dwBufferCount = 1;
  message.Control = {sizeof(control), control};
  DWORD received = 0;
  // Without an OVERLAPPED the call completes before it returns, so pointing at local variables is
  // fine.
  if (receive(Native(socket), &message, &received, nullptr, nullptr) == SOCKET_ERROR) {
    // Other systems cut a datagram that is too long to the buffer without a word.
    if (WSAGetLastError() != WSAEMSGSIZE) return Outcome(SOCKET_ERROR);
    // The failed call may not have set the count, so the whole buffer is reported as filled.
    received = part.len;
  }
  from = ToEndpoint(address.any);
  to = {};
  for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header != nullptr;
       header = WSA_CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(header), sizeof(info));
      to = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&info.ipi_addr), 4});
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(header), sizeof(info));
      // On a socket of both families an IPv4 destination may come in mapped form; unmapped, it
      // equals the plain address.
      to = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&info.ipi6_addr), 16}).Unmap();
    }
  }
  if (to.IsMulticast() || to == IpAddr::V4(255, 255, 255, 255)) to = {};  // no address to send from
  return {.count = received};
}

SocketResult SendFromTo(SocketHandle socket, ByteView payload, const AddrPort& to,
                        const IpAddr& from) {
  const IpAddr source = from.Unmap();
  // Without a source to insist on, the system picks one. This is also the path for replies to
  // datagrams whose `to` ReceiveFromTo left empty.
  if (!source.IsValid()) return SendTo(socket, payload, to);
  SocketAddress address = AddressFor(Native(socket), to);
  WSABUF part{static_cast<ULONG>(payload.size()),
              const_cast<char*>(reinterpret_cast<const char*>(payload.data()))};
  // Sized for the larger IPv6 information, so it holds either kind.
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))] = {};
  WSAMSG message{};
  message.name = &address.any;
  message.namelen = address.size;
  message.lpBuffers = &part;
  message.dwBufferCount = 1;
  // An IPv4 source goes by the IPv4 option even on a socket of both families.
  if (source.Is4()) {
    // The interface index stays zero, which leaves the choice of interface to the system; only the
    // source address is set.
    IN_PKTINFO info{};
    CopyBytes({reinterpret_cast<uint8_t*>(&info.ipi_addr), 4}, source.bytes());
    message.Control = {PutControl(control, IPPROTO_IP, IP_PKTINFO, info), control};
  } else {
    IN6_PKTINFO info{};
    CopyBytes({reinterpret_cast<uint8_t*>(&info.ipi6_addr), 16}, source.bytes());
    // The length given is that of the one message written, not of the whole buffer.
    message.Control = {PutControl(control, IPPROTO_IPV6, IPV6_PKTINFO, info), control};
  }
  DWORD sent = 0;
  if (WSASendMsg(Native(socket), &message, 0, &sent, nullptr, nullptr) == SOCKET_ERROR) {
    return Outcome(SOCKET_ERROR);
  }
  return {.count = sent};
}

void SetBufferSizes(SocketHandle socket, int bytes) {
  // A refused size is ignored, and the socket keeps the one it had.
  SetOption(Native(socket), SOL_SOCKET, SO_RCVBUF, bytes);
  SetOption(Native(socket), SOL_SOCKET, SO_SNDBUF, bytes);
}

// Windows leaves the traffic class to its policies.
void SetTrafficClass(SocketHandle, int) {}

bool EnableReceiveOffload(SocketHandle) { return false; }

SocketResult ReceiveSegments(SocketHandle socket, MutableBytes buffer, AddrPort& from,
                             size_t& segment_size) {
  // Zero tells the caller that the buffer holds a single datagram, not several joined together.
  segment_size = 0;
  return ReceiveFrom(socket, buffer, from);
}

// Fills only the first slot, however many are given. The count changes meaning on the way:
// ReceiveFromTo gives bytes, which go to slot.size, and the result counts datagrams. An empty
// datagram thus gives a size of 0 and a count of 1.
SocketResult ReceiveBatch(SocketHandle socket, std::span<ReceivedDatagram> slots) {
  if (slots.empty()) return {};
  ReceivedDatagram& slot = slots.front();
  slot.segment_size = 0;
  SocketResult result = ReceiveFromTo(socket, slot.buffer, slot.from, slot.to);
  if (result.error || result.would_block) return result;
  slot.size = result.count;
  result.count = 1;
  return result;
}

// Sends one by one and counts datagrams, not bytes. If the third of five would block, the result
// is 2 without an error; the caller goes on from there and meets the block itself.
SocketResult SendBatch(SocketHandle socket, std::span<const OutgoingDatagram> datagrams) {
  size_t sent = 0;
  for (const OutgoingDatagram& datagram : datagrams) {
    const SocketResult result = SendTo(socket, datagram.payload, datagram.to);
    if (result.error || result.would_block) return sent > 0 ? SocketResult{.count = sent} : result;
    ++sent;
  }
  return {.count = sent};
}

// Refused outright, so a caller has to send the segments as separate datagrams.
SocketResult SendSegments(SocketHandle, ByteView, size_t, const AddrPort&, const IpAddr&) {
  return {.error = std::make_error_code(std::errc::operation_not_supported)};
}

AddrPort LocalAddress(SocketHandle socket) {
  SocketAddress address;
  // Gives an empty endpoint when the system has no local address for the socket, as before it is
  // bound or connected.
  if (getsockname(Native(socket), &address.any, &address.size) != 0) return {};
  return ToEndpoint(address.any);
}

// Here no connection has a bound on unanswered data, those that we dial included: each is left to
// the system's own patience.
std::chrono::milliseconds SilentPeerBound(SocketHandle) { return {}; }

std::chrono::milliseconds UnansweredFor(SocketHandle) { return {}; }

}  // namespace kestrune::platform
