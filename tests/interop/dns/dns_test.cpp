// kdig asks the real core, which asks unbound.
#include "base/text.h"
#include "tests/support/core/core_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune {
namespace {

using test::FreePort;
using test::Must;
using testing::HasSubstr;

// Runs unbound on loopback with a plain, a TLS and an HTTPS port, and puts the core between it and
// kdig. The constructor writes unbound's files and waits for it; each test then gives the core a
// configuration from Settings and looks at what Dig prints. Unbound answers from its own local
// data alone, so the expected answers don't depend on the network.
class DnsInterop : public testing::Test {
 protected:
  DnsInterop() {
    // The certificate carries both the name and the address, because the tests reach the encrypted
    // ports by either.
    const test::TestCertificate issued = authority_.Issue({"dns.example.com", "127.0.0.1"});
    // The static root zone answers NXDOMAIN for names without local data instead of looking them
    // up. With chroot and username empty, unbound keeps the test's own rights and view of the
    // files, so it can read those in the temporary directory.
    const std::string settings = files_.Write(
        "unbound.conf",
        fmt::format(R"(
server:
  username: ""
  chroot: ""
  pidfile: ""
  use-syslog: no
  module-config: "iterator"
  interface: 127.0.0.1@{0}
  interface: 127.0.0.1@{1}
  interface: 127.0.0.1@{2}
  tls-port: {1}
  https-port: {2}
  tls-service-pem: "{3}"
  tls-service-key: "{4}"
  local-zone: "." static
  local-data: "www.example.com. 300 A 192.0.2.7"
  local-data: "echo.example.com. 300 A 127.0.0.1"
  local-data: "dns.example.com. 300 A 127.0.0.1"
  local-data: "example.com. 300 MX 10 www.example.com."
)",
                    plain_, tls_, https_, files_.Write("certificate", issued.certificate).string(),
                    files_.Write("key", issued.private_key).string()));
    unbound_.emplace(std::vector<std::string>{"unbound", "-d", "-c", settings});
    if (!test::WaitForPort(https_)) throw std::runtime_error(unbound_->Errors());
  }

  std::string Settings(std::string_view upstream, std::string_view more = "",
                       bool trusted = true) const {
    return fmt::format(R"(
tls: {{custom-certifactes: [{}]}}
profile: {{store-fake-ip: true}}
rules: ['MATCH,DIRECT']
dns: {{enable: true, listen: '127.0.0.1:{}', default-nameserver: ['127.0.0.1:{}'],
      nameserver: ['{}'], {}}}
)",
                       trusted ? Quote(authority_.pem()) : "", local_, plain_, upstream, more);
  }

  std::string Dig(const std::vector<std::string>& question) const {
    std::vector<std::string> command = {"kdig", "+timeout=20",
                                        fmt::format("@127.0.0.1#{}", local_)};
    command.insert(command.end(), question.begin(), question.end());
    return std::string(Trim(Must(test::RunProgram(command))));
  }

  const test::TempDir files_;
  const test::TestAuthority authority_;
  const uint16_t plain_ = FreePort();
  const uint16_t tls_ = FreePort();
  const uint16_t https_ = FreePort();
  const uint16_t local_ = FreePort();
  // Declared last, so that unbound is stopped before the directory with its files goes. It is
  // optional because it can start only once the constructor has written them.
  std::optional<test::Process> unbound_;
};

TEST_F(DnsInterop, EveryTransportResolves) {
  test::RunningCore core("rules: ['MATCH,DIRECT']");
  for (const std::string& upstream :
       {fmt::format("127.0.0.1:{}", plain_), fmt::format("tcp://127.0.0.1:{}", plain_),
        fmt::format("tls://dns.example.com:{}", tls_),
        fmt::format("https://dns.example.com:{}/dns-query", https_),
        fmt::format("tls://127.0.0.1:{}#DIRECT", tls_)}) {
    SCOPED_TRACE(upstream);
    ASSERT_EQ(core.Reload(Settings(upstream)), "");
    EXPECT_EQ(Dig({"+short", "www.example.com"}), "192.0.2.7");
    EXPECT_EQ(Dig({"+short", "+tcp", "+edns", "example.com", "MX"}), "10 www.example.com.");
    // Asked without +short, which would print no status.
    EXPECT_THAT(Dig({"nowhere.example.com"}), HasSubstr("NXDOMAIN"));
  }
}

TEST_F(DnsInterop, AnUpstreamThatIsNotTrustedIsNotBelieved) {
  test::RunningCore core("rules: ['MATCH,DIRECT']");
  for (const std::string& upstream : {fmt::format("tls://127.0.0.1:{}", tls_),
                                      fmt::format("https://127.0.0.1:{}/dns-query", https_)}) {
    ASSERT_EQ(core.Reload(Settings(upstream, "", /*trusted=*/false)), "");
    EXPECT_THAT(Dig({"www.example.com"}), HasSubstr("SERVFAIL"));
    // The same upstream answers once verification is off, which shows that the certificate alone
    // caused the failure above.
    ASSERT_EQ(core.Reload(Settings(upstream + "#skip-cert-verify=true", "", /*trusted=*/false)),
              "");
    EXPECT_EQ(Dig({"+short", "www.example.com"}), "192.0.2.7");
  }
}

TEST_F(DnsInterop, AFakeAddressLeadsToTheRealServerEvenAfterAReload) {
  const test::EchoServer echo;
  const std::string settings =
      Settings(fmt::format("127.0.0.1:{}", plain_),
               "enhanced-mode: fake-ip, fake-ip-filter: [www.example.com]");
  test::RunningCore core(settings);
  EXPECT_EQ(Dig({"+short", "www.example.com"}), "192.0.2.7");
  const std::string fake = Dig({"+short", "echo.example.com"});
  ASSERT_EQ(fake, "198.18.0.4");
  ASSERT_EQ(core.Reload(settings), "");
  // The reload must keep the name's fake address, since the connection below has only that address
  // to lead it back to echo.example.com, and so to 127.0.0.1.
  ASSERT_EQ(Dig({"+short", "echo.example.com"}), fake);
  EXPECT_OK(test::CheckEcho(*Must(core.Connect(NetAddr::FromHost(fake, echo.port()))), 1000));
}

}  // namespace
}  // namespace kestrune
