#include "core/Corvane/transport/tuic/common/quic.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/tls/session_cache.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::tuic {
namespace {

using test::Must;

// Opens loopback sockets and notes how many were closed.
class CountingDialer final : public PacketDialer {
 public:
  class Socket final : public PacketStream {
   public:
    Socket(PacketStreamPtr inner, std::shared_ptr<std::atomic<int>> closed)
        : inner_(std::move(inner)), closed_(std::move(closed)) {}
    Result<Packet> ReadPacket() override { return inner_->ReadPacket(); }
    Status WriteTo(ByteView payload, const NetAddr& to) override {
      return inner_->WriteTo(payload, to);
    }
    void Close() override {
      if (!done_.exchange(true)) ++*closed_;
      inner_->Close();
    }
    void SetReadDeadline(TimePoint deadline) override { inner_->SetReadDeadline(deadline); }
    void SetWriteDeadline(TimePoint deadline) override { inner_->SetWriteDeadline(deadline); }
    NetAddr LocalAddr() const override { return inner_->LocalAddr(); }

   private:
    PacketStreamPtr inner_;
    const std::shared_ptr<std::atomic<int>> closed_;
    std::atomic<bool> done_ = false;
  };

  Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view network,
                                       std::string_view address, const AddrPort&) override {
    EXPECT_EQ(network, "udp");
    EXPECT_EQ(address, "");
    ++opened;
    return std::make_shared<Socket>(TRY(ListenUdp(test::Loopback())), closed);
  }

  std::atomic<int> opened = 0;
  // Shared with the sockets, which a connection closes as it ends, after its dialer may be gone.
  const std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
};

class DialQuicTest : public testing::Test {
 protected:
  void Listen(quic::Config config = {}) {
    auto packets = Must(ListenUdp(test::Loopback()));
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    listener_ = Must(quic::Listen(packets, tls, config));
    tasks_.Spawn([this] {
      while (auto connection = listener_->AcceptEarly(tasks_.context())) {
        tasks_.Spawn([this, connection = *connection] {
          // Echoes one stream.
          auto stream = connection->AcceptStream(connection->context());
          if (!stream) return;
          uint8_t buffer[4096];
          while (auto read = (*stream)->Read(buffer)) {
            if (!(*stream)->Write(ByteView(buffer, *read))) return;
          }
          (void)(*stream)->CloseWrite();
          tasks_.context().Wait();  // keeps the connection until the test ends
        });
      }
    });
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    tasks_.Close();
  }

  tls::ClientConfig ClientTls() const {
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    return tls;
  }

  const test::TestAuthority authority_;
  quic::ListenerPtr listener_;
  TaskGroup tasks_;
  const Context ctx_ = Context().WithTimeout(std::chrono::seconds(10));
};

TEST_F(DialQuicTest, DialsThroughTheCallersSocketsAndTakesAController) {
  Listen();
  CountingDialer sockets;
  const std::string address = listener_->LocalAddr().ToString();
  QuicDial dial = Must(DialQuic(ctx_, address, {}, sockets, ClientTls(), {}, false));
  ASSERT_NE(dial.packets, nullptr);
  EXPECT_EQ(sockets.opened, 1);
  EXPECT_EQ(dial.connection->State().tls.alpn, "h3");

  // A controller replaced on the live connection carries the stream on.
  SetCongestionController(*dial.connection, "bbr", 0, "aggressive");
  auto stream = Must(dial.connection->OpenStreamSync(ctx_));
  const Bytes sent(300'000, 'q');
  ASSERT_TRUE(stream->Write(sent));
  SetCongestionController(*dial.connection, "new_reno", 0, "");
  ASSERT_TRUE(stream->CloseWrite());
  Bytes got;
  uint8_t buffer[16384];
  while (auto read = stream->Read(buffer)) got.insert(got.end(), buffer, buffer + *read);
  EXPECT_EQ(got, sent);

  dial.connection->CloseWithError(0, "");
  dial.connection.reset();
  EXPECT_TRUE(test::WaitFor([&] { return *sockets.closed == 1; }));  // the connection closes it
}

TEST_F(DialQuicTest, AnEarlyDialResumesAndSendsBeforeTheHandshakeIsDone) {
  quic::Config server;
  server.allow_0rtt = true;
  Listen(server);
  CountingDialer sockets;
  const std::string address = listener_->LocalAddr().ToString();
  quic::Config config;
  config.session_cache = tls::NewSessionCache();
  for (const bool resumed : {false, true}) {
    QuicDial dial = Must(DialQuic(ctx_, address, {}, sockets, ClientTls(), config, true));
    auto stream = Must(dial.connection->OpenStream());
    ASSERT_TRUE(stream->Write(AsBytes("early")));
    ASSERT_TRUE(stream->CloseWrite());
    uint8_t buffer[16];
    EXPECT_EQ(AsText(ByteView(buffer, Must(stream->Read(buffer)))), "early");
    ASSERT_TRUE(dial.connection->WaitHandshake(ctx_));
    EXPECT_EQ(dial.connection->State().used_0rtt, resumed);
    // The ticket for the next dial comes after the handshake.
    if (!resumed) (void)Sleep(ctx_, std::chrono::milliseconds(100));
    dial.connection->CloseWithError(0, "");
  }
}

TEST_F(DialQuicTest, AFailedHandshakeClosesItsSocket) {
  CountingDialer sockets;
  // Nobody answers on this port.
  auto silent = Must(ListenUdp(test::Loopback()));
  quic::Config config;
  config.handshake_idle_timeout = std::chrono::milliseconds(300);
  auto dial =
      DialQuic(ctx_, silent->LocalAddr().ToString(), {}, sockets, ClientTls(), config, false);
  EXPECT_FALSE(dial);
  EXPECT_EQ(sockets.opened, 1);
  EXPECT_EQ(*sockets.closed, 1);
  EXPECT_FALSE(DialQuic(ctx_, "not an address", {}, sockets, ClientTls(), config, false));
}

TEST(CongestionKeywords, ChooseAndSizeTheController) {
  struct Case {
    std::string_view keyword;
    int window;
    int64_t packet;
    int64_t initial_window;  // 0: nothing installed
  };
  const Case cases[] = {
      {"cubic", 10, 1252, 32 * 1252},
      {"new_reno", 0, 1200, 32 * 1200},
      {"bbr_corvane_v1", 10, 1400, 12'800},
      {"bbr_corvane_v1", 0, 1400, 32 * 1280},
      {"bbr_corvane_v2", 0, 1252, 32 * 1252},
      // Below zero is none: such a window would let nothing out.
      {"bbr_corvane_v1", -1, 1400, 32 * 1280},
      {"bbr", -10, 1252, 32 * 1252},
      {"bbr", 10, 1252, 12'520},
      {"bbr_corvane", 10, 1252, 0},
      {"", 10, 1252, 0},
      {"BBR", 10, 1252, 0},
      {"Cubic", 10, 1252, 0},
  };
  for (const Case& c : cases) {
    auto controller = NewCongestionController(c.keyword, c.window, "", c.packet);
    if (c.initial_window == 0) {
      EXPECT_EQ(controller, nullptr) << c.keyword;
      continue;
    }
    ASSERT_NE(controller, nullptr) << c.keyword;
    EXPECT_EQ(controller->GetCongestionWindow(), c.initial_window) << c.keyword << " " << c.window;
  }
}

}  // namespace
}  // namespace kestrune::tuic
