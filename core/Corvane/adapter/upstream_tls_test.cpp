// The TLS of an upstream HTTP or SOCKS5 proxy names the server that its `sni` gives, else its
// address, which a hello leaves out when it is an IP address.
#include <mutex>

#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/wire/tls/server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::adapter {
namespace {

using test::Must;

TEST(UpstreamProxy, TlsNamesTheServerThatItsSniGives) {
  const test::TestAuthority authority;
  const tls::ServerConfig config = authority.ServerConfig();
  std::mutex lock;
  std::string asked;
  const test::TcpServer server([&](const StreamPtr& conn) {
    const Result<tls::ConnPtr> secured = tls::Server({}, conn, config);
    if (!secured) return;
    {
      const std::lock_guard hold(lock);
      asked = (*secured)->state().server_name;
    }
    (*secured)->Close();
  });
  // An empty sni names nothing, as the address is an IP address.
  for (const char* type : {"http", "socks5"}) {
    for (const std::string sni : {"", "proxy.example.com"}) {
      const ProxyPtr proxy = Must(ParseProxy(
          Must(ParseYaml(fmt::format("{{name: p, type: {}, server: 127.0.0.1, port: {}, tls: true, "
                                     "skip-cert-verify: true, sni: '{}'}}",
                                     type, server.port(), sni)))));
      {
        const std::lock_guard hold(lock);
        asked = "no handshake";
      }
      Metadata metadata{.dst_port = 80, .host = "example.com"};
      EXPECT_FALSE(proxy->DialContext({}, metadata));  // the server ends after its handshake
      const std::lock_guard hold(lock);
      EXPECT_EQ(asked, sni) << type;
    }
  }
}

}  // namespace
}  // namespace kestrune::adapter
