// Debian's gtlsclient against our QUIC server.
#include <gtest/gtest.h>

#include <mutex>

#include "base/text.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/handles.h"
#include "platform/files.h"
#include "platform/random.h"
#include "tests/interop/quic/h3_fetch.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

// Runs our server inside the test and gtlsclient as a process against it. The accept loop and the
// connections run as tasks of one group, and what they share with the test's own thread is the
// count, the last connection and the body, which doesn't change.
class QuicServerInteropTest : public testing::Test {
 protected:
  void Serve(const quic::Config& config) {
    auto packets = Must(ListenUdp(Loopback()));
    // The system chose the port when the socket was bound, so it has to be read back for the
    // client's command line.
    port_ = packets->LocalAddr().endpoint().port;
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    listener_ = Must(quic::Listen(packets, tls, config));
    tasks_.Spawn([this] {
      for (;;) {
        auto connection = listener_->Accept(tasks_.context());
        if (!connection) return;
        // Counted before the task that serves the connection starts, so a client that has its file
        // has been counted already.
        accepted_++;
        // The task holds its own reference to the connection, which therefore outlives this turn
        // of the loop and a later change of last_.
        tasks_.Spawn([this, connection = *connection] {
          {
            // The lock covers the assignment alone and is let go before serving, which lasts as
            // long as the connection. Held any longer, it would block Last().
            const std::lock_guard lock(mutex_);
            last_ = connection;
          }
          ServeOverH3(*connection, body_);
        });
      }
    });
  }

  // Runs gtlsclient to its end and gives what it downloaded.
  Result<Bytes> Fetch(const std::vector<std::string>& options = {}) {
    // Makes the folder exist before gtlsclient is told to download into it.
    files_.Write("out/.keep", "");
    std::vector<std::string> command = {"gtlsclient", "-q", "--exit-on-all-streams-close",
                                        "--download", (files_ / "out").string()};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("127.0.0.1");
    command.push_back(std::to_string(port_));
    command.push_back(fmt::format("https://localhost:{}/file", port_));
    Process client(command);
    const int status = TRY(client.Wait(std::chrono::seconds(30)));
    if (status != 0) return Fail("gtlsclient failed with {}: {}", status, client.Errors());
    // gtlsclient names the file after the last part of the URL's path, so /file arrives as
    // out/file.
    auto read = platform::ReadFile(files_ / "out" / "file", 64 << 20);
    // An exit status of 0 doesn't prove that a file came, so a missing one is reported with what
    // the client printed, its output cut to 20,000 characters.
    if (!read)
      return Fail("gtlsclient downloaded nothing: {}{}", client.Output().substr(0, 20000),
                  client.Errors());
    const std::string out = *read;
    return ToBytes(AsBytes(out));
  }

  // The connection that the server took last, set on its loop before the peer exits: an order that
  // only the system sees.
  quic::ConnectionPtr Last() {
    const std::lock_guard lock(mutex_);
    return last_;
  }

  void TearDown() override {
    // Null if Serve was never called or failed before it had a listener. It is closed before the
    // tasks, so that no new connection comes in while they are being ended.
    if (listener_) listener_->Close();
    tasks_.Close();
  }

  const TempDir files_;
  const TestAuthority authority_;
  const Bytes body_ = platform::RandomBytes(1 << 20);
  uint16_t port_ = 0;
  quic::ListenerPtr listener_;
  // Raised by the accept loop and read by the test's thread, hence atomic.
  std::atomic<int> accepted_ = 0;
  std::mutex mutex_;
  quic::ConnectionPtr last_;
  // Declared last and so destroyed first, while the body, the mutex and the connection that its
  // tasks use are still there.
  TaskGroup tasks_;
};

struct ClientRow {
  const char* name;
  std::vector<std::string> options;
  // Set on our server, unlike the options, which go to the client: it must validate the client's
  // address before it takes the connection.
  bool retry = false;
  // Changes nothing in the run, but has the test check that the keys did change; the options are
  // what bring that about.
  bool key_update = false;
};

class QuicServerRowTest : public QuicServerInteropTest,
                          public testing::WithParamInterface<ClientRow> {};

INSTANTIATE_TEST_SUITE_P(
    Clients, QuicServerRowTest,
    testing::Values(
        ClientRow{"V1", {}}, ClientRow{"Retry", {}, true},
        // The keys change before the request goes, however fast the download that follows.
        ClientRow{"KeyUpdate", {"--key-update=1ms", "--delay-stream=10ms"}, false, true},
        ClientRow{"Loss", {"-t", "0.05", "-r", "0.05"}},
        ClientRow{"NatRebinding", {"--nat-rebinding"}},
        ClientRow{"ChaCha",
                  {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"}}),
    [](const auto& info) { return info.param.name; });

TEST_P(QuicServerRowTest, ServesAMegabyte) {
  const ClientRow& row = GetParam();
  quic::Config config;
  config.require_address_validation = row.retry;
  Serve(config);
  const Bytes got = Must(Fetch(row.options));
  EXPECT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_);
  // The client comes back with a second Initial after a Retry, and that must still count as one
  // connection.
  EXPECT_EQ(accepted_, 1);
  if (row.key_update) {
    const quic::ConnectionPtr last = Last();
    ASSERT_TRUE(last != nullptr);
    // At least one and not exactly one, since the client's flag sets when the keys change and the
    // test doesn't depend on how often.
    EXPECT_GE(static_cast<quic::ConnectionHandle&>(*last).core().key_updates(), 1u);
  }
}

TEST_F(QuicServerInteropTest, TakesTheRequestOfAResumingClientIn0Rtt) {
  quic::Config config;
  // Has to be set for the first run too, because the ticket given there is what lets the client
  // send early data in the second.
  config.allow_0rtt = true;
  Serve(config);
  // The first run keeps the ticket and our transport parameters in these; the second sends its
  // request in 0-RTT with them.
  const std::vector<std::string> resume = {"--session-file=" + (files_ / "session").string(),
                                           "--tp-file=" + (files_ / "parameters").string()};
  EXPECT_TRUE(Must(Fetch(resume)) == body_);
  // Stops the test here if no connection was recorded, since the next line follows the pointer.
  ASSERT_TRUE(Last() != nullptr);
  EXPECT_FALSE(Last()->State().tls.resumed);
  EXPECT_TRUE(Must(Fetch(resume)) == body_);
  // Two connections by now, so Last() below is the resumed one and not the first.
  EXPECT_EQ(accepted_, 2);
  EXPECT_TRUE(Last()->State().tls.resumed);
  EXPECT_TRUE(Last()->State().used_0rtt);
}

TEST_F(QuicServerInteropTest, AnswersAnUnknownVersionWithTheOnesItHas) {
  Serve({});
  // This client makes no second attempt; it shows what it was offered, and gives up.
  Process client({"gtlsclient", "--no-quic-dump", "--no-http-dump", "-v", "0x1a2a3a4a", "127.0.0.1",
                  std::to_string(port_), "https://localhost/file"});
  (void)client.Wait(std::chrono::seconds(30));
  // The exit status is ignored, as this client isn't meant to succeed. Its log is searched
  // instead, in both streams, so it doesn't matter which of them it writes to.
  const std::string out = client.Output() + client.Errors();
  EXPECT_NE(out.find("VN v=0x00000001"), std::string::npos) << out;
  // Both versions must be in the offer, and Serve was given a default Config, so this also holds
  // the default list to these two.
  EXPECT_NE(out.find("VN v=0x6b3343cf"), std::string::npos) << out;
  EXPECT_NE(out.find("ERR_RECV_VERSION_NEGOTIATION"), std::string::npos) << out;
  // The offer is sent without taking a connection, so the accept loop must have seen nothing.
  EXPECT_EQ(accepted_, 0);
}

}  // namespace
}  // namespace kestrune::test
