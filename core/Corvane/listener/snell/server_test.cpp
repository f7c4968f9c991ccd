#include "core/Corvane/listener/snell/server.h"

#include <gtest/gtest.h>

#include "base/yaml.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/transport/snell/snell.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::listener {
namespace {

using namespace std::chrono_literals;
using test::ClosedDuringWrite;
using test::CloseDuringWrite;
using test::Must;

// Hands the test each request's stream, and keeps the request open until the test lets it go.
// Closing the inbound leaves its requests running, so letting go waits for the request to leave
// this tunnel, which the test then destroys.
class HoldingTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    {
      const std::lock_guard lock(mutex_);
      conn_ = conn;
    }
    arrived_.Set();
    (void)done_.Wait(Context().WithTimeout(20s));
    conn->Close();
    left_.Set();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}

  StreamPtr Next() {
    if (!arrived_.Wait(Context().WithTimeout(5s))) return nullptr;
    const std::lock_guard lock(mutex_);
    return conn_;
  }
  void LetGo() {
    done_.Set();
    EXPECT_OK(left_.Wait(Context().WithTimeout(10s)));
  }

 private:
  std::mutex mutex_;
  StreamPtr conn_;
  Event arrived_;
  Event done_;
  Event left_;
};

// A server of version 4 on loopback for `tunnel`, and a client's socket connected to it, both
// closed at the end.
struct SnellPort {
  explicit SnellPort(Tunnel& tunnel) {
    EXPECT_OK(inbound->Listen(tunnel));
    socket = Must(ConnectTcp({}, Must(AddrPort::Parse(inbound->Address()))));
  }
  ~SnellPort() {
    socket->Close();
    inbound->Close();
  }

  const InboundListenerPtr inbound = Must(ParseListener(
      Must(ParseYaml("{name: in, type: snell, listen: 127.0.0.1, port: 0, psk: k, version: 4}"))));
  StreamPtr socket;
};

// A Close from another task while the answer's writer waits on a client that never reads ends the
// connection at once, and that write with it.
TEST(SnellInbound, ClosesARequestWhileItsWriteWaitsOnAClientThatNeverReads) {
  HoldingTunnel tunnel;
  const SnellPort port(tunnel);
  const StreamPtr& socket = port.socket;
  snell::Conn client(socket, "k", 4, false);
  ASSERT_OK(snell::WriteHeader(client, "example.com", 80, 4, false));
  const StreamPtr request = tunnel.Next();
  ASSERT_NE(request, nullptr);
  const ClosedDuringWrite closed = CloseDuringWrite(
      *request,
      [&] {
        const Bytes chunk(1 << 20, 'x');
        Status written;
        while ((written = request->Write(chunk))) {
        }
        return written;
      },
      300ms);
  EXPECT_LT(closed.close_took, 3s);
  EXPECT_FALSE(closed.written);
  tunnel.LetGo();
}

// An answer that broke once it had begun, as a relay's does whose destination was reset, ends
// without the empty frame that tells a client of reuse the answer came whole, and the client reads
// a reset; one that broke before its reply is refused with the error reply, as a request that ended
// then is.
TEST(SnellInbound, AnAnswerThatBrokeEndsWithoutItsEmptyFrame) {
  for (const bool begun : {false, true}) {
    SCOPED_TRACE(begun);
    HoldingTunnel tunnel;
    const SnellPort port(tunnel);
    snell::Conn client(port.socket, "k", 4, false);
    ASSERT_OK(snell::WriteHeader(client, "example.com", 80, 4, /*reuse=*/true));
    const StreamPtr request = tunnel.Next();
    ASSERT_NE(request, nullptr);
    if (begun) {
      ASSERT_OK(request->Write(AsBytes("ok")));
      EXPECT_EQ(Must(test::ReadText(client, 2)), "ok");
      request->Abort();
      EXPECT_OK(test::CheckReadEnd(client, test::Ending::kAbort));
    } else {
      request->Abort();
      EXPECT_EQ(test::ErrorText(client.ReadReply()),
                "server reported code: 101, message: Remote EOF");
    }
    tunnel.LetGo();
  }
}

// Ends every request at once, before any answer.
class RefusingTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

// A request for UDP on a connection kept for reuse is refused as the first request of a connection
// is, while UDP is off.
TEST(SnellInbound, RefusesUdpAfterAReusedRequestWhileUdpIsOff) {
  RefusingTunnel tunnel;
  const SnellPort port(tunnel);
  const StreamPtr& socket = port.socket;
  socket->SetDeadline(After(10s));
  snell::Conn client(socket, "k", 4, false);
  ASSERT_OK(snell::WriteHeader(client, "example.com", 80, 4, true));
  ASSERT_OK(client.HalfClose());
  EXPECT_EQ(test::ErrorText(client.ReadReply()), "server reported code: 101, message: Remote EOF");
  ASSERT_OK(snell::WriteUdpHeader(client, 4));
  const Result<Buffer> answer = client.ReadFrame();
  EXPECT_FALSE(answer) << "the server got ready for UDP";
}

// Hands the test the first datagram, whose replies it then sends.
class FirstPacketTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr) override {
    {
      const std::lock_guard lock(mutex_);
      if (packet_) return;
      packet_ = packet;
    }
    arrived_.Set();
  }

  UDPPacketPtr Next() {
    if (!arrived_.Wait(Context().WithTimeout(5s))) return nullptr;
    const std::lock_guard lock(mutex_);
    return packet_;
  }

 private:
  std::mutex mutex_;
  UDPPacketPtr packet_;
  Event arrived_;
};

// A version 4 inbound with a client's UDP session open on it.
struct UdpSession {
  explicit UdpSession(Tunnel& tunnel)
      : inbound(Must(ParseListener(Must(ParseYaml("{name: in, type: snell, listen: 127.0.0.1, "
                                                  "port: 0, psk: k, version: 4, udp: true}"))))) {
    Must(inbound->Listen(tunnel));
    socket = Must(ConnectTcp({}, Must(AddrPort::Parse(inbound->Address()))));
    client = std::make_shared<snell::Conn>(socket, "k", 4, false);
    Must(snell::WriteUdpHeader(*client, 4));
  }

  const InboundListenerPtr inbound;
  StreamPtr socket;
  std::shared_ptr<snell::Conn> client;
};

// A client's datagram whose frame is whole but whose header can't be taken costs only itself: the
// session reads on, and the next datagram goes to the tunnel.
TEST(SnellInbound, DropsADatagramThatItCannotTakeAndReadsOn) {
  FirstPacketTunnel tunnel;
  const UdpSession session(tunnel);
  const auto& [inbound, socket, client] = session;
  for (const std::string_view unusable : {
           "02 00 04 01020304 0035",  // no command to forward
           "01 00 09 01020304 0035",  // no known address type
           "01 00 04 010203",         // an address cut short
           "01 00",                   // no address at all
           "01 05 61",                // a name cut short
       }) {
    ASSERT_OK(client->WriteFrame(test::Hex(unusable)));
  }
  const NetAddr to = AddrPort{IpAddr::V4(1, 2, 3, 4), 53};
  ASSERT_OK(snell::NewPacketConn(client)->WriteTo(AsBytes("query"), to));
  const UDPPacketPtr packet = tunnel.Next();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(AsText(packet->Data()), "query");
  socket->Close();
  inbound->Close();
}

// The replies of two flows whose tasks share a loop, to a client that reads none of them: the one
// that waits for its turn sleeps as a task, so that the loop goes on, and both come back once the
// client has gone.
TEST(SnellInbound, RepliesFromTasksOfOneLoopWaitForTheClientAsTasks) {
  FirstPacketTunnel tunnel;
  const UdpSession session(tunnel);
  const auto& [inbound, socket, client] = session;
  const NetAddr from = AddrPort{IpAddr::V4(1, 2, 3, 4), 53};
  ASSERT_OK(snell::NewPacketConn(client)->WriteTo(Bytes(10), from));
  const UDPPacketPtr packet = tunnel.Next();
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(test::TwoWritersOfOneLoopEnd([&] { return packet->WriteBack(Bytes(10000), from); },
                                           300ms, [&] { socket->Close(); }));
  inbound->Close();
}

}  // namespace
}  // namespace kestrune::listener
