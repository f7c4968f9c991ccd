// A VLESS proxy over XHTTP over HTTP/3 against our XHTTP handler served over QUIC.
#include <gmock/gmock.h>

#include "core/Corvane/transport/vless/vless.h"
#include "core/Corvane/transport/xhttp/server.h"
#include "tests/support/http/http3_server.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/reordering_relay.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Echoes each VLESS stream that a known user opens, wherever it was meant to go.
class VlessOverHttp3 {
 public:
  explicit VlessOverHttp3(const xhttp::Config& config) {
    const auto service =
        std::make_shared<vless::Service>(std::vector<vless::User>{{"alice", std::string(kUuid)}});
    const http::Handler handler = Must(xhttp::NewServerHandler(config, [service](StreamPtr conn) {
      conn->SetReadDeadline(Now() + 5s);
      const Result<vless::Request> request = service->Accept(conn);
      if (!request) return conn->Close();
      request->stream->SetReadDeadline(kNoDeadline);
      Echo(request->stream);
    }));
    server_.emplace(handler, certificate_.authority.ServerConfig({"localhost"}));
  }

  uint16_t port() const { return server_->addr().port(); }
  const std::string& client_keys() const { return certificate_.client_keys; }

 private:
  const LocalCertificate certificate_;
  std::optional<Http3Server> server_;
};

// A client of the server in `mode`, through `port`.
ProxyPtr Client(const VlessOverHttp3& server, const std::string& mode, uint16_t port) {
  return Must(NewProxy(
      port,
      fmt::format("type: vless, uuid: {}, tls: true, servername: localhost, alpn: [h3], network: "
                  "xhttp, xhttp-opts: {{path: /x, mode: {}, sc-min-posts-interval-ms: 1}}, {}",
                  kUuid, mode, server.client_keys())));
}

const char* const kModes[] = {"stream-one", "stream-up", "packet-up"};

TEST(XhttpOverHttp3, CarriesVlessInEachMode) {
  const EchoServer target;
  for (const std::string mode : kModes) {
    SCOPED_TRACE(mode);
    VlessOverHttp3 server({.path = "/x", .mode = mode});
    const ProxyPtr proxy = Client(server, mode, server.port());
    ASSERT_OK(CheckTcp(*proxy, target.addr(), 2 << 20));
    ASSERT_OK(CheckTcp(*proxy, target.addr(), 1000));
  }
}

// Through a path that loses, doubles and reorders datagrams each way, each mode carries megabytes
// as they were sent, in good time.
TEST(XhttpOverHttp3, CarriesVlessInEachModeThroughALossyPath) {
  const EchoServer target;
  for (const std::string mode : kModes) {
    SCOPED_TRACE(mode);
    VlessOverHttp3 server({.path = "/x", .mode = mode});
    const ReorderingRelay relay(Loopback(server.port()), {.loss = 5, .duplicate = 10});
    const ProxyPtr proxy = Client(server, mode, relay.port());
    const TimePoint start = Now();
    EXPECT_OK(CheckTcp(*proxy, target.addr(), 4 << 20));
    EXPECT_LT(Now() - start, 30s);
    EXPECT_GT(relay.held(), 10);
  }
}

TEST(XhttpOverHttp3, RefusesWhatCannotCarryIt) {
  VlessOverHttp3 server({.path = "/x"});
  const NetAddr target = Loopback();
  const std::string base = fmt::format(
      "type: vless, servername: localhost, alpn: [h3], network: xhttp, xhttp-opts: {{path: /x}}, "
      "{}, ",
      server.client_keys());
  // A stranger is answered with nothing, and the plain or disguised QUIC never leaves.
  const ProxyPtr stranger =
      Must(NewProxy(server.port(), base + "tls: true, uuid: 00000000-0000-4000-8000-000000000001"));
  EXPECT_FALSE(CheckTcp(*stranger, target, 1000));
  const ProxyPtr plain = Must(NewProxy(server.port(), base + fmt::format("uuid: {}", kUuid)));
  EXPECT_THAT(ErrorText(DialThrough(*plain, target)),
              testing::HasSubstr("xhttp HTTP/3 requires TLS"));
}

}  // namespace
}  // namespace kestrune::test
