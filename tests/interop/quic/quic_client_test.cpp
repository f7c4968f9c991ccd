// Our QUIC client against Debian's gtlsserver.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/runtime/socket.h"
#include "core/wire/quic/endpoint.h"
#include "platform/random.h"
#include "tests/interop/quic/h3_fetch.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

class QuicClientInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    files_.Write("cert.pem", leaf_.certificate);
    files_.Write("key.pem", leaf_.private_key);
    body_ = platform::RandomBytes(1 << 20);
    files_.Write("htdocs/file", std::string(AsText(body_)));
  }

  void StartServer(const std::vector<std::string>& options = {}) {
    port_ = FreePort();
    std::vector<std::string> command = {"gtlsserver", "-q", "-d", (files_ / "htdocs").string()};
    command.insert(command.end(), options.begin(), options.end());
    for (const std::string& argument :
         {std::string("127.0.0.1"), std::to_string(port_), (files_ / "key.pem").string(),
          (files_ / "cert.pem").string()}) {
      command.push_back(argument);
    }
    server_.emplace(command);
  }

  Result<quic::ConnectionPtr> Dial(const quic::Config& config) {
    auto packets = TRY(ListenUdp(Loopback()));
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    return quic::Dial(Context().WithTimeout(std::chrono::seconds(10)), packets, Loopback(port_),
                      tls, config);
  }

  const TempDir files_;
  const TestAuthority authority_;
  const TestCertificate leaf_ = authority_.Issue({"localhost"});
  Bytes body_;
  uint16_t port_ = 0;
  std::optional<Process> server_;
};

TEST_F(QuicClientInteropTest, DownloadsAMegabyte) {
  StartServer();
  quic::Config config;
  config.versions = {quic::kVersion1};
  const quic::ConnectionPtr connection = Must(Dial(config));
  EXPECT_EQ(connection->State().tls.alpn, "h3");
  EXPECT_EQ(connection->State().version, quic::kVersion1);
  const Bytes body = Must(FetchOverH3(*connection, "localhost", "/file"));
  EXPECT_EQ(body.size(), body_.size());
  EXPECT_TRUE(body == body_);
  connection->CloseWithError(0, "");
}

}  // namespace
}  // namespace kestrune::test
