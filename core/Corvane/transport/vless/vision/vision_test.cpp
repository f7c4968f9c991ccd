#include "core/Corvane/transport/vless/vision/vision.h"

#include "core/Corvane/transport/vless/encryption/record.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::vision {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;

// Keeps the last write that passes through it.
class Tap final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  Status Write(ByteView bytes) override {
    last = ToBytes(bytes);
    return inner_->Write(bytes);
  }
  Bytes last;
};

class VisionTest : public testing::Test {
 protected:
  void Connect(size_t max_read = test::kNever) {
    const auto [near, far] = Pipe(1 << 20);
    wire_ = std::make_shared<Tap>(near);
    const test::Handshakes both = test::Shake(authority_.ClientConfig(), server_config_, wire_,
                                              test::WithFaults(far, {.max_read = max_read}));
    client_tls_ = Must(both.client);
    server_tls_ = Must(both.server);
  }
  StreamPtr Client() { return Must(NewConn(client_tls_, client_tls_, user_)); }
  // With a buffer above TLS, as a server that has read a request has one.
  StreamPtr Server() {
    const StreamPtr buffered = NewBufferedConn(server_tls_);
    return Must(NewConn(buffered, buffered, user_));
  }

  Bytes Block(uint8_t command, std::string_view content, const UUID* id) {
    ByteWriter block;
    if (id != nullptr) block.Put(id->bytes);
    return block.U8(command).U16(content.size()).U16(3).Put(content).Zeros(3).Take();
  }

  const test::TestAuthority authority_;
  tls::ServerConfig server_config_ = authority_.ServerConfig();
  const UUID user_ = NewUUIDV4();
  std::shared_ptr<Tap> wire_;
  tls::ConnPtr client_tls_, server_tls_;
};

TEST_F(VisionTest, ProxiedTls13GoesDirectAndTls12StaysInside) {
  for (const auto& [version, max_read] : {std::pair{tls::kVersionTls13, test::kNever},
                                          {tls::kVersionTls13, 7},
                                          {tls::kVersionTls12, test::kNever}}) {
    Connect(max_read);
    tls::ServerConfig site = authority_.ServerConfig();
    site.max_version = version;
    const auto proxied = std::make_shared<Tap>(Client());
    const test::Handshakes inner = test::Shake(authority_.ClientConfig(), site, proxied, Server());
    const tls::ConnPtr browser = Must(inner.client);
    TaskGroup echo;
    echo.Spawn([&] { test::Echo(Must(inner.server)); });
    EXPECT_OK(test::CheckEcho(*browser, 200'000));
    EXPECT_EQ(wire_->last == proxied->last, version == tls::kVersionTls13);
    EXPECT_OK(proxied->CloseWrite());
    echo.Wait();
  }
}

// VLESS encryption in place of TLS: proxied TLS 1.3 leaves it as it would leave TLS.
TEST_F(VisionTest, GoesDirectBeneathVlessEncryption) {
  const auto [near, far] = Pipe(1 << 20);
  wire_ = std::make_shared<Tap>(near);
  const auto side = [](ByteView out, ByteView in) {
    vless::encryption::CommonConnSetup setup;
    setup.united_key = crypto::ToSecret(Bytes(96, 4));
    setup.aead.emplace(out, setup.united_key, true);
    setup.peer_aead.emplace(in, setup.united_key, true);
    return setup;
  };
  const StreamPtr client_encrypted =
      std::make_shared<vless::encryption::CommonConn>(wire_, side(AsBytes("up"), AsBytes("down")));
  const StreamPtr server_encrypted = NewBufferedConn(
      std::make_shared<vless::encryption::CommonConn>(far, side(AsBytes("down"), AsBytes("up"))));
  const auto proxied =
      std::make_shared<Tap>(Must(NewConn(client_encrypted, client_encrypted, user_)));
  const test::Handshakes inner =
      test::Shake(authority_.ClientConfig(), authority_.ServerConfig(), proxied,
                  Must(NewConn(server_encrypted, server_encrypted, user_)));
  const tls::ConnPtr browser = Must(inner.client);
  TaskGroup echo;
  echo.Spawn([&] { test::Echo(Must(inner.server)); });
  EXPECT_OK(test::CheckEcho(*browser, 200'000));
  EXPECT_EQ(wire_->last, proxied->last);
  EXPECT_OK(proxied->CloseWrite());
  echo.Wait();
}

TEST_F(VisionTest, OtherTrafficIsPaddedOnlyAtFirst) {
  Connect();
  const StreamPtr client = Client();
  EXPECT_TRUE(client->HandshakePending());
  ASSERT_OK(client->Write({}));
  EXPECT_FALSE(client->HandshakePending());
  const size_t overhead = 22 + 21;  // a record's and a first block's
  EXPECT_GE(wire_->last.size(), overhead + 900);
  EXPECT_LE(wire_->last.size(), overhead + 1399);

  TaskGroup echo;
  echo.Spawn([&] { test::Echo(Server()); });
  EXPECT_OK(test::CheckEcho(*client, 500'000));
  EXPECT_OK(test::CheckEcho(*client, 1));
  EXPECT_EQ(wire_->last.size(), 22u + 1);
  client->Close();
  echo.Wait();
}

TEST_F(VisionTest, ReadsWhatTlsStillHoldsBeforeGoingDirect) {
  Connect();
  const StreamPtr server = Server();
  const Bytes first = Block(0, "one ", &user_);
  ASSERT_OK(client_tls_->Write(ByteView(first).first(18)));
  server->SetReadDeadline(After(10ms));
  EXPECT_TRUE(test::FailedWith(test::ReadText(*server, 1), kErrTimeout));
  server->SetReadDeadline(kNoDeadline);

  const std::string more(6000, '3');
  ASSERT_OK(WriteParts(*client_tls_,
                       {ByteView(first).subspan(18), Block(2, "two ", nullptr), AsBytes(more)}));
  ASSERT_OK(client_tls_->Beneath().Write(AsBytes(" four")));
  ASSERT_OK(client_tls_->Beneath().CloseWrite());
  EXPECT_EQ(AsText(Must(ReadAll(*server, 10000))), "one two " + more + " four");
}

// A connection that broke, as a relay's does whose other side was reset, resets the connection
// beneath without a close of the outer TLS, padded or gone direct, either way round.
TEST_F(VisionTest, PassesAnAbortToTheConnectionBeneath) {
  for (const bool direct : {false, true}) {
    for (const bool from_client : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", direct, from_client));
      const auto [near, far] = test::TcpPair();
      const test::Handshakes outer =
          test::Shake(authority_.ClientConfig(), server_config_, near, far);
      client_tls_ = Must(outer.client);
      server_tls_ = Must(outer.server);
      const StreamPtr client = Client();
      const StreamPtr server = Server();
      // Proxied TLS 1.3 takes both ways direct once it has said something.
      StreamPtr browser = client;
      StreamPtr site = server;
      if (direct) {
        const test::Handshakes inner =
            test::Shake(authority_.ClientConfig(), authority_.ServerConfig(), client, server);
        browser = Must(inner.client);
        site = Must(inner.server);
      }
      ASSERT_OK(browser->Write(AsBytes("hi")));
      EXPECT_EQ(Must(test::ReadText(*site, 2)), "hi");
      ASSERT_OK(site->Write(AsBytes("ok")));
      EXPECT_EQ(Must(test::ReadText(*browser, 2)), "ok");
      EXPECT_OK(test::CheckEndReaches(from_client ? *client : *server,
                                      from_client ? *site : *browser, test::Ending::kAbort));
      client->Close();
      server->Close();
    }
  }
}

TEST_F(VisionTest, RefusesBadBlocksAndOuterConnections) {
  const UUID other = NewUUIDV4();
  Bytes cut = Block(0, "content", &user_);
  cut.resize(24);
  const std::pair<Bytes, std::string> cases[] = {
      {Block(0, "", &other), "XTLS Vision server responded unknown UUID: " + other.ToString()},
      {Block(7, "", &user_), "XTLS Vision read unknown command: 7"},
      {cut, "unexpected EOF"},
  };
  for (const auto& [block, error] : cases) {
    Connect();
    ASSERT_OK(client_tls_->Write(block));
    ASSERT_OK(client_tls_->CloseWrite());
    EXPECT_EQ(ErrorText(ReadAll(*Server(), 100)), error);
  }

  const StreamPtr framed = Client();
  EXPECT_THAT(ErrorText(NewConn(framed, framed, user_)), HasSubstr("failed to use vision"));
  server_config_.max_version = tls::kVersionTls12;
  Connect();
  EXPECT_THAT(ErrorText(NewConn(client_tls_, client_tls_, user_)), HasSubstr("based on TLS 1.3"));
}

}  // namespace
}  // namespace kestrune::vision
