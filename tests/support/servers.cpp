/*
 * Finds ports for tests and runs small TCP and UDP servers on them. A server reads or accepts in a
 * task of its TaskGroup, and its destructor closes the socket first, which ends that loop, and
 * then the group.
 */
#include "tests/support/servers.h"

#include "core/runtime/socket.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "tests/support/port_claim.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

// The ports run from 12000 to 31999.
constexpr uint16_t kFirstPort = 12000;
constexpr uint16_t kPortCount = 20000;

// Counts claims, also those of ports that FreePort then found busy.
constinit std::atomic<size_t> claim_count = 0;

bool Claim(uint16_t port) {
  if (!ClaimPortName(port)) return false;
  ++claim_count;
  return true;
}

}  // namespace

uint16_t FreePort() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(kFirstPort + platform::RandomBelow(kPortCount));
    // Both listeners are temporaries that close before the return, so the port is free again for
    // the caller. The claim, made first, stays and keeps the port reserved until the caller
    // listens.
    if (Claim(port) && ListenTcp({.port = port}) && ListenUdp({.port = port})) return port;
  }
  throw std::runtime_error("no free port");
}

size_t PortClaimCount() { return claim_count; }

std::pair<StreamPtr, StreamPtr> TcpPair() {
  const StreamListenerPtr listener = Must(ListenTcp(Loopback()));
  // The system completes the connection from the listener's backlog, so connecting before Accept
  // doesn't block.
  StreamPtr near = Must(ConnectTcp({}, listener->Addr().endpoint()));
  return {std::move(near), Must(listener->Accept())};
}

bool WaitForPort(uint16_t port) {
  return WaitFor([&] { return ConnectTcp({}, Loopback(port)).has_value(); });
}

bool WaitForUdpPort(uint16_t port) {
  // The table gives the address as a little-endian hex number and the port in four hex digits:
  // 5353 is 14E9. UDP has no handshake that a probe could wait for.
  const std::string needle = fmt::format("0100007F:{:04X} ", port);
  return WaitFor(
      [&] {
        const auto table = platform::ReadFile("/proc/net/udp", 1 << 20);
        return table && table->find(needle) != std::string::npos;
      },
      std::chrono::seconds(5));
}

TcpServer::TcpServer(Handler handler, const AddrPort& local)
    : handler_(std::move(handler)), listener_(Must(ListenTcp(local))) {
  tasks_.Spawn([this] {
    while (const Result<StreamPtr> conn = listener_->Accept()) {
      ++accepted_;
      // The task holds its own reference to the connection, as the loop's goes away with the next
      // turn.
      tasks_.Spawn([this, conn = *conn] { Serve(conn); }, Placement::kNextLoop);
    }
  });
}

TcpServer::~TcpServer() {
  listener_->Close();
  tasks_.Close();
}

void TcpServer::Serve(const StreamPtr& conn) {
  // A handler may be waiting in a read when the server stops; closing the connection ends that
  // wait.
  const CancelHook hook(tasks_.context(), [&] { conn->Close(); });
  handler_(conn);
  conn->Close();
}

void Echo(const StreamPtr& conn) {
  // Waiting before the buffer is made spares an idle connection its 64 KiB.
  while (conn->WaitReadable()) {
    Buffer buffer(64 * 1024);
    const Result<size_t> count = conn->Read(buffer);
    if (!count || !conn->Write(buffer.view().first(*count))) return;
  }
}

Result<PacketStreamPtr> ListenUdpConnected(const AddrPort& peer) {
  PacketStreamPtr socket = TRY(ListenUdp({peer.addr.Is4() ? IpAddr::AnyV4() : IpAddr(), 0}));
  const platform::SocketHandle handle = FindUpstream<SocketPacketStream>(*socket)->handle();
  if (const platform::SocketResult connected = platform::Connect(handle, peer); connected.error) {
    return Fail(Error::FromSystem(connected.error).Wrap("connect udp"));
  }
  return socket;
}

Result<PacketStreamPtr> ListenUdpAgain(const AddrPort& local) {
  const TimePoint give_up = After(5s);
  while (true) {
    Result<PacketStreamPtr> socket = ListenUdp(local);
    // Only an address in use is worth another try; other errors go back at once.
    if (socket || !socket.error().Is(kErrAddressInUse) || Now() > give_up) return socket;
    Sleep(std::chrono::milliseconds(1));
  }
}

UdpServer::UdpServer(Handler handler, const AddrPort& local) : socket_(Must(ListenUdp(local))) {
  tasks_.Spawn([this, handler = std::move(handler)] {
    while (const Result<Packet> packet = socket_->ReadPacket()) {
      // Counted before the handler runs, so received() may include a datagram still being handled.
      ++received_;
      handler(*socket_, *packet);
    }
  });
}

UdpServer::~UdpServer() {
  socket_->Close();
  tasks_.Close();
}

UdpEchoServer::UdpEchoServer(const AddrPort& local)
    : UdpServer([](PacketStream& socket,
                   const Packet& packet) { (void)socket.WriteTo(packet.data, packet.addr); },
                local) {}

}  // namespace kestrune::test
