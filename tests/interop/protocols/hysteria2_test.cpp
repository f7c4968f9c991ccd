// What a stranger sees of our Hysteria 2 server: to headless Chromium, with QUIC forced, it is an
// ordinary HTTP/3 site, the folder it masquerades as or a plain 404.
#include <filesystem>

#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

class Hysteria2Prober : public testing::Test {
 protected:
  // What Chromium's page holds after it loaded https://localhost:<port>/.
  std::string Load(uint16_t port) {
    // Chromium trusts the leaf by the hash of its public key.
    Process hash({"sh", "-c",
                  "openssl x509 -in " + tls_.certificate_file +
                      " -pubkey -noout | openssl pkey -pubin -outform der | "
                      "openssl dgst -sha256 -binary | base64"});
    EXPECT_EQ(Must(hash.Wait()), 0) << hash.Errors();
    const std::string origin = fmt::format("localhost:{}", port);
    // A browser that many others crowd out now and then never finishes; a second one does.
    for (int attempt = 0;; ++attempt) {
      Process chromium(
          {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
           "--user-data-dir=" + (files_.path() / fmt::format("profile{}", attempt)).string(),
           "--enable-quic", "--origin-to-force-quic-on=" + origin,
           "--host-resolver-rules=MAP localhost 127.0.0.1",
           "--ignore-certificate-errors-spki-list=" + std::string(Trim(hash.Output())),
           "--dump-dom", "https://" + origin + "/"},
          {.environment = {"HOME=" + files_.path().string()}});
      const Result<int> status = chromium.Wait(std::chrono::seconds(90));
      if (!status && attempt == 0) continue;
      EXPECT_EQ(Must(status), 0) << chromium.Errors();
      if (chromium.Output().empty()) ADD_FAILURE() << chromium.Errors();
      return chromium.Output();
    }
  }

  const LocalCertificate tls_;
  const TempDir files_;
  const std::string server_ = "type: hysteria2, users: {alice: secret}, " + tls_.server_keys;
};

TEST_F(Hysteria2Prober, ChromiumSeesTheMasqueradeFolder) {
  const TempDir site;
  site.Write("index.html", "<html><body><p>an ordinary page</p></body></html>");
  const EchoInbound inbound(server_ + ", masquerade: 'file://" + site.path().string() + "'");
  const std::string page = Load(inbound.port());
  EXPECT_NE(page.find("an ordinary page"), std::string::npos) << page;
  EXPECT_TRUE(inbound.Seen().empty());
}

TEST_F(Hysteria2Prober, ChromiumSeesNotFoundWithoutAMasquerade) {
  const EchoInbound inbound(server_);
  const std::string page = Load(inbound.port());
  EXPECT_NE(page.find("404 page not found"), std::string::npos) << page;
  EXPECT_TRUE(inbound.Seen().empty());
}

}  // namespace
}  // namespace kestrune::test
