#include <gtest/gtest.h>

#include "core/Corvane/transport/shadowquic/client.h"
#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/Corvane/transport/shadowquic/server.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::shadowquic {
namespace {

using test::Hex;
using test::Must;

class ShadowQuicPair : public testing::Test {
 protected:
  void SetUp() override {
    ServerOption option;
    option.tls = authority_.ServerConfig({"localhost"});
    option.tls.alpn = {"h3"};
    option.quic = Config();
    option.bandwidth = {.congestion_controller = "bbr", .receive_bps = 1 << 20};
    option.handlers.tcp = [this](StreamPtr conn, const NetAddr& target, const std::string&) {
      const std::lock_guard lock(mutex_);
      targets_.push_back(target);
      (void)Spawn([conn = std::move(conn)] {
        test::Echo(conn);
        conn->Close();
      });
    };
    option.handlers.udp = [](tuic::RelayedPacket packet) {
      (void)Spawn([packet = std::move(packet)] {
        (void)packet.replies->WriteBack(packet.payload, packet.target);
      });
    };
    server_ = Must(Server::New(std::move(option), Must(ListenUdp(test::Loopback()))));
    (void)Spawn([server = server_] { (void)server->Serve(); });
  }
  void TearDown() override { server_->Close(); }

  static quic::Config Config() {
    quic::Config config;
    config.datagrams = true;
    return config;
  }

  Result<quic::ConnectionPtr> Dial(const Context& ctx) {
    ++dials_;
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    return quic::Dial(ctx, TRY(ListenUdp(test::Loopback())), server_->LocalAddr().endpoint(), tls,
                      Config());
  }

  std::unique_ptr<Client> NewClient(bool udp_over_stream) {
    return std::make_unique<Client>(
        ClientOption{.dial = [this](const Context& ctx) { return Dial(ctx); },
                     .udp_over_stream = udp_over_stream,
                     .bandwidth = {.send_bps = 1 << 20, .receive_bps = 1 << 20}});
  }

  const test::TestAuthority authority_;
  const Context ctx_ = Context().WithTimeout(std::chrono::seconds(10));
  std::shared_ptr<Server> server_;
  std::mutex mutex_;
  std::vector<NetAddr> targets_;
  std::atomic<int> dials_ = 0;
};

TEST_F(ShadowQuicPair, CarriesStreamsAndDatagramsOverOneConnection) {
  for (const bool over_stream : {false, true}) {
    const std::unique_ptr<Client> client = NewClient(over_stream);
    const Metadata web{.network = NetWork::kTcp, .dst_port = 443, .host = "example.com"};
    const StreamPtr first = Must(client->DialContext(ctx_, web));
    const StreamPtr second = Must(client->DialContext(ctx_, web));
    EXPECT_OK(test::CheckEcho(*first, 1 << 20));
    EXPECT_OK(test::CheckEcho(*second, 1000));
    const PacketStreamPtr packets = Must(client->ListenPacket(ctx_, {}));
    const NetAddr dns = Must(NetAddr::Parse("192.0.2.1:53"));
    EXPECT_OK(test::CheckEcho(*packets, dns, 1000));
    EXPECT_OK(test::CheckEcho(*packets, NetAddr::FromHost("example.com", 53), 10));
    packets->Close();
    first->Close();
    second->Close();

    ASSERT_OK(client->Close());
    EXPECT_TRUE(client->DialContext(ctx_, web).error().Is(kErrClosed));
  }
  EXPECT_EQ(dials_, 2);
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(targets_.front(), NetAddr::FromHost("example.com", 443));
}

TEST_F(ShadowQuicPair, AnswersExtensionsOnceAndClosesBadStreams) {
  const quic::ConnectionPtr connection = Must(Dial(ctx_));
  struct Case {
    std::string_view request;
    size_t answer;  // bytes before the end
  };
  const Case cases[] = {
      {"ff 0000000000000001 00", 31},
      {"ff 0000000000000001 01", 2},
      {"ff 0000000000000002 00", 2},
      {"ff 0000000000000003", 2},
      {"ff 636f7276616e0001 01 00 0008 0000000000001000", 12},
      {"02", 0},
  };
  for (const Case& c : cases) {
    const quic::StreamPtr stream = Must(connection->OpenStream());
    ASSERT_OK(stream->Write(Hex(c.request)));
    stream->SetReadDeadline(After(std::chrono::seconds(5)));
    const Result<Bytes> answer = ReadAll(*stream, 100);
    ASSERT_TRUE(answer || c.answer == 0) << c.request << ": " << test::ErrorText(answer);
    if (answer) {
      EXPECT_EQ(answer->size(), c.answer) << c.request;
    }
  }
  // The connection still serves.
  const quic::StreamPtr stream = Must(connection->OpenStream());
  ASSERT_OK(stream->Write(Hex("ff 0000000000000002 00")));
  EXPECT_EQ(Must(ReadAll(*stream, 100)), Hex("01 00"));
  connection->CloseWithError(0, "");
}

}  // namespace
}  // namespace kestrune::shadowquic
