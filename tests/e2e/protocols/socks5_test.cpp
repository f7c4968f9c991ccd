// Our SOCKS5 client's UDP association against a small relay of the test's own.
#include "core/Corvane/transport/socks5/handshake.h"
#include "core/runtime/socket.h"
#include "tests/support/core/core_process.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

// Grants every association on one port for TCP and UDP, since a grant names the control
// connection's own address, and answers each datagram with `before`, then with its echo.
class Socks5Relay {
 public:
  explicit Socks5Relay(std::vector<Bytes> before) : before_(std::move(before)) {}

  uint16_t port() const { return port_; }

 private:
  static void Serve(const StreamPtr& conn) {
    if (!socks5::ServerHandshake(*conn, nullptr)) return;
    for (std::array<uint8_t, 64> ignored; conn->Read(ignored);) continue;
  }

  void Answer(PacketStream& socket, const Packet& packet) const {
    Buffer datagram = Buffer::CopyOf(packet.data.view());
    const Result<NetAddr> target = socks5::DecodeUDPPacket(datagram);
    if (!target) return;
    for (const Bytes& reply : before_) EXPECT_OK(socket.WriteTo(reply, packet.addr));
    EXPECT_OK(socket.WriteTo(Must(socks5::EncodeUDPPacket(*target, datagram.view())), packet.addr));
  }

  const std::vector<Bytes> before_;
  const uint16_t port_ = FreePort();
  const TcpServer tcp_{Serve, Loopback(port_)};
  const UdpServer udp_{
      [this](PacketStream& socket, const Packet& packet) { Answer(socket, packet); },
      Loopback(port_)};
};

// Through the real core's mixed port to a SOCKS5 proxy whose relay sends, before each answer,
// replies that can't be read: each is dropped, and the session goes on.
TEST(Socks5Association, ASessionOutlivesRepliesThatCannotBeRead) {
  const Socks5Relay relay({
      Hex("000001 01 c0000201 0035 78"),                   // a fragment
      Hex("0000"),                                         // shorter than any header
      Hex("000000 09 c0000201 0035 78"),                   // an unknown type of address
      Hex("000000 01 c000"),                               // an address cut short
      Hex("000000 03 0b 6578616d706c652e636f6d 0035 78"),  // a name, where replies give addresses
  });
  const RunningCore core(
      fmt::format("proxies: [{{name: out, type: socks5, server: 127.0.0.1, port: {}, udp: true}}]\n"
                  "rules: ['MATCH,out']",
                  relay.port()));
  const StreamPtr control = Must(ConnectTcp({}, Loopback(core.port())));
  const NetAddr granted =
      Must(socks5::ClientHandshake(*control, Loopback(), socks5::Command::kUdpAssociate, nullptr));
  const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
  socket->SetReadDeadline(After(kPatience));
  const NetAddr target = Must(NetAddr::Parse("192.0.2.1:53"));
  for (const std::string_view payload : {"first", "second"}) {
    ASSERT_OK(socket->WriteTo(Must(socks5::EncodeUDPPacket(target, AsBytes(payload))), granted));
    Packet reply = Must(socket->ReadPacket());
    EXPECT_EQ(socks5::DecodeUDPPacket(reply.data), target);
    EXPECT_EQ(AsText(reply.data.view()), payload);
  }
}

}  // namespace
}  // namespace kestrune::test
