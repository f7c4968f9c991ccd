// Debian's gtlsclient against our QUIC server.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "platform/files.h"
#include "platform/random.h"
#include "tests/interop/quic/h3_fetch.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

class QuicServerInteropTest : public testing::Test {
 protected:
  void Serve(const quic::Config& config) {
    auto packets = Must(ListenUdp(Loopback()));
    port_ = packets->LocalAddr().endpoint().port;
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    listener_ = Must(quic::Listen(packets, tls, config));
    tasks_.Spawn([this] {
      for (;;) {
        auto connection = listener_->Accept(tasks_.context());
        if (!connection) return;
        accepted_++;
        tasks_.Spawn([this, connection = *connection] {
          last_ = connection;
          ServeOverH3(*connection, body_);
        });
      }
    });
  }

  // Runs gtlsclient to its end and gives what it downloaded.
  Result<Bytes> Fetch(const std::vector<std::string>& options = {}) {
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
    auto read = platform::ReadFile(files_ / "out" / "file", 64 << 20);
    if (!read)
      return Fail("gtlsclient downloaded nothing: {}{}", client.Output().substr(0, 20000),
                  client.Errors());
    const std::string out = *read;
    return ToBytes(AsBytes(out));
  }

  void TearDown() override {
    if (listener_) listener_->Close();
    tasks_.Close();
  }

  const TempDir files_;
  const TestAuthority authority_;
  const Bytes body_ = platform::RandomBytes(1 << 20);
  uint16_t port_ = 0;
  quic::ListenerPtr listener_;
  std::atomic<int> accepted_ = 0;
  quic::ConnectionPtr last_;
  TaskGroup tasks_;
};

TEST_F(QuicServerInteropTest, ServesAMegabyte) {
  quic::Config config;
  Serve(config);
  const Bytes got = Must(Fetch());
  EXPECT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_);
}

}  // namespace
}  // namespace kestrune::test
