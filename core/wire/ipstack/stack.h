// A TCP/IP stack in user space over a PacketDevice. It terminates connections to any address, as
// the TUN inbound needs, and opens connections from its own addresses, as the tunnels that carry
// IP packets need. It knows nothing of the engine.
//
//   auto stack = TRY(ipstack::Stack::Start(device, {.addresses = {IpAddr::V4(10, 0, 0, 2)}}));
//   StreamPtr conn = TRY(stack->DialTcp(ctx, server));
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "core/runtime/context.h"
#include "core/runtime/stream.h"
#include "core/wire/ipstack/device.h"

namespace kestrune::ipstack {

using namespace std::chrono_literals;

// A datagram that arrived for an address that isn't ours. Replies go out through WriteUdp.
struct UdpDatagram {
  Buffer payload;
  AddrPort source;
  AddrPort destination;
};

// An echo request (ping) that arrived for any address, ours or not.
struct EchoRequest {
  IpAddr source;
  IpAddr destination;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  Buffer payload;
};

enum class EchoVerdict {
  kAnswer,  // the stack answers it as the destination
  kTaken,   // the handler answers it later, or not, through WriteEchoReply
  kDrop,
};

// A new connection, established, to any address: its LocalAddr is where the client meant to go and
// its RemoteAddr is the client. Called in a task of its own, which the function may keep.
using TcpAcceptor = std::function<void(StreamPtr conn)>;
// Called on the stack's own task: queue the datagram, never wait.
using UdpHandler = std::function<void(UdpDatagram datagram)>;
// Likewise on the stack's task. The request is the handler's to keep when it says kTaken.
using EchoHandler = std::function<EchoVerdict(EchoRequest& request)>;

struct StackOptions {
  // The stack's own addresses, at most one of each family: the source of what it opens, and the
  // addresses whose ports it listens on. Traffic to others is terminated only through the handlers.
  std::vector<IpAddr> addresses;

  // Terminating. Without an acceptor, TCP to another address is refused; without a UDP handler,
  // such datagrams are dropped; without an echo handler, every echo request is answered.
  TcpAcceptor accept_tcp;
  UdpHandler handle_udp;
  EchoHandler handle_echo;

  // 0 takes the device's. TCP's maximum segment size follows it.
  size_t mtu = 0;

  // Per connection. The receive buffer is also the window offered to the peer.
  size_t tcp_receive_buffer = 256 * 1024;
  size_t tcp_send_buffer = 1024 * 1024;
  // Connections of any state, and of those the handshakes under way; more are refused.
  size_t max_tcp_connections = 65536;
  size_t max_tcp_handshakes = 4096;
  // Probes after this much silence, every interval, and resets after `count` unanswered ones.
  // Zero turns keep-alive off.
  Duration keepalive_idle = 0s;
  Duration keepalive_interval = 15s;
  int keepalive_count = 4;

  // Fragments waiting for the rest of their datagram, in all.
  size_t reassembly_bytes = 4 * 1024 * 1024;
  Duration reassembly_timeout = 30s;

  // A socket from ListenUdp takes datagrams from any peer when set; otherwise only from peers
  // that it has written to.
  bool udp_endpoint_independent = false;
  // Datagrams waiting for each socket's reader; more are dropped.
  size_t udp_queue = 512;
};

struct StackStats {
  size_t tcp_connections = 0;
  size_t udp_sockets = 0;
  // Bytes held in connection buffers, out-of-order queues and reassembly.
  size_t buffered_bytes = 0;
  size_t reassembling_bytes = 0;
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  uint64_t dropped = 0;  // malformed, unwanted, or over a bound
  uint64_t retransmitted = 0;
};

class Stack {
 public:
  // Starts reading the device. The stack owns it and closes it with itself.
  static Result<std::shared_ptr<Stack>> Start(PacketDevicePtr device, StackOptions options);
  virtual ~Stack() = default;

  // From the stack's address of the destination's family.
  virtual Result<StreamPtr> DialTcp(const Context& ctx, const AddrPort& to) = 0;
  // On a port of the stack's addresses; port 0 picks a free one. The socket speaks both families
  // where the stack has both addresses.
  virtual Result<PacketStreamPtr> ListenUdp(uint16_t port = 0) = 0;
  // Sends an echo request with `size` bytes of payload and gives the round trip.
  virtual Result<Duration> Ping(const Context& ctx, const IpAddr& to, size_t size = 56) = 0;

  // Terminating replies: a datagram from any address, and the answer to an echo request taken by
  // the handler.
  virtual Status WriteUdp(ByteView payload, const AddrPort& from, const AddrPort& to) = 0;
  virtual Status WriteEchoReply(const EchoRequest& request) = 0;

  virtual StackStats Stats() const = 0;
  // Resets every connection, and refuses any that is asked for until the device has closed; fails
  // every socket and closes the device. May be called twice.
  virtual void Close() = 0;
};
using StackPtr = std::shared_ptr<Stack>;

}  // namespace kestrune::ipstack
