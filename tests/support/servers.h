// Small servers on free loopback ports. Each stops, with its connections, when it is destroyed.
#pragma once

#include <atomic>
#include <functional>

#include "core/runtime/stream.h"
#include "core/runtime/task_group.h"

namespace kestrune::test {

inline AddrPort Loopback(uint16_t port = 0) { return {IpAddr::LoopbackV4(), port}; }

// A port that is free for TCP and UDP, for a server that must be told one. It lies below the range
// that the system hands out, and no other test program is given it while this one runs.
uint16_t FreePort();
// The descriptors that FreePort holds for that purpose.
size_t PortClaimCount();

// A UDP socket on an address that a socket of this process has just left, as a server that comes
// back in its old place. Wine frees the port only once the thread that was waiting on the old
// socket, the reactor's, has heard of its close, which a busy machine may put off for some
// milliseconds: the port is asked for again until then, for a few seconds at most.
Result<PacketStreamPtr> ListenUdpAgain(const AddrPort& local);

// The two ends of a TCP connection on loopback, this end's first.
std::pair<StreamPtr, StreamPtr> TcpPair();

// A UDP socket connected to `peer`, which hears only what comes from there, as a QUIC client's
// socket does: one from another address of the same machine, the system drops.
Result<PacketStreamPtr> ListenUdpConnected(const AddrPort& peer);

// Whether something came to listen there in time.
[[nodiscard]] bool WaitForPort(uint16_t port);
// The same for a UDP port on 127.0.0.1, as the system's table of sockets shows it.
[[nodiscard]] bool WaitForUdpPort(uint16_t port);

// Runs the handler in a task for each connection, and closes the connection after it.
class TcpServer {
 public:
  using Handler = std::function<void(const StreamPtr&)>;

  explicit TcpServer(Handler handler, const AddrPort& local = Loopback());
  ~TcpServer();

  AddrPort addr() const { return listener_->Addr().endpoint(); }
  uint16_t port() const { return addr().port; }
  int accepted() const { return accepted_; }

 private:
  void Serve(const StreamPtr& conn);

  const Handler handler_;
  const StreamListenerPtr listener_;
  std::atomic<int> accepted_ = 0;
  TaskGroup tasks_;
};

// Writes back what it reads, until the stream ends.
void Echo(const StreamPtr& conn);

class EchoServer : public TcpServer {
 public:
  explicit EchoServer(const AddrPort& local = Loopback()) : TcpServer(Echo, local) {}
};

// Runs the handler for each datagram, one at a time.
class UdpServer {
 public:
  using Handler = std::function<void(PacketStream&, const Packet&)>;

  explicit UdpServer(Handler handler, const AddrPort& local = Loopback());
  ~UdpServer();

  AddrPort addr() const { return socket_->LocalAddr().endpoint(); }
  uint16_t port() const { return addr().port; }
  int received() const { return received_; }

 private:
  const PacketStreamPtr socket_;
  std::atomic<int> received_ = 0;
  TaskGroup tasks_;
};

class UdpEchoServer : public UdpServer {
 public:
  explicit UdpEchoServer(const AddrPort& local = Loopback());
};

}  // namespace kestrune::test
