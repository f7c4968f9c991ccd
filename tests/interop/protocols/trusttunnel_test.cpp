// What others see of our TrustTunnel server: to curl, it is a web server that wants a proxy's
// password.
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

class TrustTunnelProber : public testing::Test {
 protected:
  // curl's view of a request: the status and version of the answer, and its body.
  std::string Curl(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {
        "curl", "-sk", "--max-time", "10", "-w", "%{http_code} %{http_version}", "-o", "-"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(fmt::format("https://127.0.0.1:{}/", inbound_.port()));
    Process curl(arguments);
    EXPECT_EQ(Must(curl.Wait()), 0) << curl.Errors();
    return curl.Output();
  }

  const LocalCertificate tls_;
  const EchoInbound inbound_{"type: trusttunnel, users: [{username: alice, password: secret}], " +
                             tls_.server_keys};
};

TEST_F(TrustTunnelProber, CurlSeesAProxyThatWantsAPassword) {
  EXPECT_EQ(Curl({"--http1.1"}), "407 1.1");
  EXPECT_EQ(Curl({"--http2"}), "407 2");
  EXPECT_EQ(Curl({"--http2", "-X", "POST", "-d", "x"}), "407 2");
  // A password that isn't in the table, and a method that isn't CONNECT.
  EXPECT_EQ(Curl({"--http2", "-H", "Proxy-Authorization: Basic YWxpY2U6d3Jvbmc="}), "407 2");
  EXPECT_EQ(Curl({"--http2", "-H", "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0"}), "405 2");
  EXPECT_TRUE(inbound_.Seen().empty());
}

}  // namespace
}  // namespace kestrune::test
