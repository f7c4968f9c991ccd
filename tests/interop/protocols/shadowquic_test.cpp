// What a stranger sees of our ShadowQUIC server: Debian's gtlsclient, asking it for a file over
// HTTP/3, is answered by the gtlsserver that stands behind it, as if it were that server.
#include "platform/files.h"
#include "platform/random.h"
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

TEST(ShadowQuicProber, GtlsclientFetchesFromTheSiteBehindIt) {
  const LocalCertificate tls;
  const TempDir files;
  const Bytes body = platform::RandomBytes(256 << 10);
  files.Write("htdocs/file", std::string(AsText(body)));
  files.Write("out/.keep", "");
  const uint16_t site_port = FreePort();
  Process site({"gtlsserver", "-q", "-d", (files / "htdocs").string(), "127.0.0.1",
                std::to_string(site_port), tls.key_file, tls.certificate_file});
  ASSERT_TRUE(WaitForUdpPort(site_port)) << "gtlsserver: " << site.Errors();

  const EchoInbound inbound(
      fmt::format("type: shadowquic, users: [{{username: alice, password: secret}}], "
                  "jls-upstream: {{addr: '127.0.0.1:{}'}}",
                  site_port));
  Process prober({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
                  (files / "out").string(), "127.0.0.1", std::to_string(inbound.port()),
                  fmt::format("https://localhost:{}/file", inbound.port())});
  EXPECT_EQ(Must(prober.Wait(std::chrono::seconds(30))), 0) << prober.Errors();
  const Result<std::string> fetched = platform::ReadFile(files / "out" / "file", 1 << 20);
  ASSERT_TRUE(fetched) << prober.Output().substr(0, 20000) << prober.Errors() << site.Errors();
  EXPECT_TRUE(*fetched == AsText(body));
  EXPECT_TRUE(inbound.Seen().empty());
}

}  // namespace
}  // namespace kestrune::test
