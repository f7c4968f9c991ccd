/*
 * Passes our HTTP-based carriers through a real nginx that stands between our client and our
 * server on loopback. Each inbound is created before nginx, whose configuration needs its port,
 * and Peer then waits for nginx before a client dials. Data goes over TLS from the client to
 * nginx, in the clear from there to the inbound, which echoes it, and back the same way.
 * LocalCertificate gives nginx its certificate files and the client the matching keys, and its
 * folder also holds nginx's configuration, so it must outlive the nginx process.
 */
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

// nginx over TLS and HTTP/2 on `port`, with `locations` and a 404 for anything else.
std::string FrontConfig(const LocalCertificate& tls, uint16_t port, std::string_view locations) {
  // The locations go in as a value, so their braces are not unescaped again here and must already
  // be single, as they are once the caller has run its own format.
  return NginxConfig(tls.folder.path().string(),
                     fmt::format(R"(
        server {{
          listen 127.0.0.1:{} ssl http2;
          ssl_certificate {}; ssl_certificate_key {};
          {}
          location / {{ return 404; }}
        }})",
                                 port, tls.certificate_file, tls.key_file, locations));
}

// Debian has no other end for these carriers, so a proxy that insists on their standards stands
// between our own two.
TEST(Nginx, PassesGrpcWebSocketAndHttpUpgrade) {
  const LocalCertificate tls;
  // nginx ends the TLS, so the inbound takes plain connections. It serves gRPC and WebSocket on
  // one port, and both locations below lead to it.
  const EchoInbound inbound(
      "type: vless, users: [{uuid: user}], allow-insecure: true, ws-path: /ws, "
      "grpc-service-name: tunnel");
  const uint16_t port = FreePort();
  // The location /tunnel/ matches because a gRPC request's path starts with the service name.
  // Upgrade and Connection concern a single hop and nginx doesn't pass them on by itself, so the
  // WebSocket location has to set them again.
  const std::string config = FrontConfig(tls, port,
                                         fmt::format(R"(
          location /tunnel/ {{ grpc_pass grpc://127.0.0.1:{0}; }}
          location /ws {{
            proxy_pass http://127.0.0.1:{0}; proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade;
          }})",
                                                     inbound.port()));
  const Peer nginx({"nginx", "-e", "stderr", "-c", tls.folder.Write("nginx.conf", config)}, port);

  // A documentation address where nothing listens. The inbound itself gives the echo, so the
  // target just has to be well formed.
  const NetAddr target = Must(NetAddr::Parse(kForwardedTo));
  const auto proxy = [&](std::string_view carrier) {
    return Must(NewProxy(
        port, fmt::format("type: vless, uuid: user, udp: true, tls: true, servername: localhost, "
                          "{}, {}",
                          tls.client_keys, carrier)));
  };
  // The last two carriers share /ws and differ in what follows the upgrade: WebSocket frames in
  // one, the raw stream in the other.
  for (const std::string_view carrier :
       {"network: grpc, grpc-opts: {grpc-service-name: tunnel}",
        "network: ws, ws-opts: {path: '/ws?ed=2048'}",
        "network: ws, ws-opts: {path: /ws, v2ray-http-upgrade: true}"}) {
    SCOPED_TRACE(carrier);
    const ProxyPtr through = proxy(carrier);
    EXPECT_OK(CheckTcp(*through, target));
    EXPECT_OK(CheckUdp(*through, target));
  }

  // Without a service name the request's path falls outside /tunnel/ and lands in the location
  // that answers 404. The dial still succeeds, as the response isn't known by then, and the
  // refusal comes out at the first read.
  const StreamPtr lost = Must(DialThrough(*proxy("network: grpc"), target));
  EXPECT_EQ(ErrorText(ReadU8(*lost)), "unexpected status: 404 Not Found");
}

// mekya's streamed answers must pass a proxy that is told not to hold them, in either version.
TEST(Nginx, PassesMekya) {
  const LocalCertificate tls;
  const EchoInbound inbound(
      "type: vmess, users: [{uuid: user}], mekya-config: {enable: true, "
      "max-write-duration-ms: 500, kcp: {seed: s}}");
  const uint16_t port = FreePort();
  // Buffering is turned off both ways: nginx would otherwise hold a request body until it is
  // complete, and could hold back answers that the client is waiting for.
  const std::string config = FrontConfig(tls, port,
                                         fmt::format(R"(
          location /m {{
            proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1;
            proxy_buffering off; proxy_request_buffering off;
          }})",
                                                     inbound.port()));
  const Peer nginx({"nginx", "-e", "stderr", "-c", tls.folder.Write("nginx.conf", config)}, port);

  const NetAddr target = Must(NetAddr::Parse(kForwardedTo));
  // One nginx port serves both versions, and the list the client offers in ALPN settles which is
  // used. The mekya url names nginx's port, not the inbound's.
  for (const std::string_view alpn : {"[h2, http/1.1]", "[http/1.1]"}) {
    SCOPED_TRACE(alpn);
    const ProxyPtr through = Must(NewProxy(
        port, fmt::format("type: vmess, uuid: user, alterId: 0, cipher: auto, udp: true, "
                          "tls: true, servername: localhost, alpn: {}, {}, network: mekya, "
                          "mekya-opts: {{url: 'https://localhost:{}/m', max-write-delay: 2, "
                          "polling-interval-initial: 50, kcp: {{seed: s}}}}",
                          alpn, tls.client_keys, port)));
    EXPECT_OK(CheckTcp(*through, target, 1 << 20));
    EXPECT_OK(CheckUdp(*through, target));
  }
}

// XHTTP is made to pass through such a proxy: over TLS and HTTP/1.1 or HTTP/2 to the client, and
// HTTP/1.1 without buffering to our server.
class XhttpBehindNginx : public testing::TestWithParam<std::string_view> {
 protected:
  XhttpBehindNginx() {
    // The members declared below are already built when this body runs, so their ports and files
    // can go into the text. The two listeners share one server block, {0} for HTTP/1.1 and {4} for
    // HTTP/2, and so the same location.
    const std::string config = NginxConfig(
        tls_.folder.path().string(), fmt::format(R"(
          server {{
            listen 127.0.0.1:{0} ssl; listen 127.0.0.1:{4} ssl http2;
            ssl_certificate {1}; ssl_certificate_key {2};
            location /x/ {{
              proxy_pass http://127.0.0.1:{3}; proxy_http_version 1.1;
              proxy_buffering off; proxy_request_buffering off;
            }}
            location / {{ return 404; }}
          }})",
                                                 http1_port_, tls_.certificate_file, tls_.key_file,
                                                 inbound_.port(), http2_port_));
    // nginx_ is an optional because its configuration has to be written first. The wait is on the
    // HTTP/2 port, though the same process opens both listeners as it starts.
    nginx_.emplace(
        std::vector<std::string>{"nginx", "-e", "stderr", "-p", tls_.folder.path().string(), "-c",
                                 tls_.folder.Write("nginx.conf", config)},
        http2_port_);
  }

  ProxyPtr Client(uint16_t port, std::string_view alpn) const {
    return Must(NewProxy(port, Keys(alpn, "")));
  }
  // What is passed as more lands inside xhttp-opts right after the mode, so it must begin with a
  // comma: "mode: stream-up" and ", download-settings: {...}" join into one map.
  std::string Keys(std::string_view alpn, std::string_view more) const {
    return fmt::format(
        "type: vless, uuid: user, udp: true, tls: true, servername: localhost, {}, alpn: [{}], "
        "network: xhttp, xhttp-opts: {{path: /x, mode: {}{}}}",
        tls_.client_keys, alpn, GetParam(), more);
  }

  // The order counts on the way down: nginx_, declared last, is stopped first, while the inbound
  // it forwards to and the folder with its files still exist.
  const LocalCertificate tls_;
  const EchoInbound inbound_{
      "type: vless, users: [{uuid: user}], allow-insecure: true, xhttp-config: {path: /x}"};
  const uint16_t http1_port_ = FreePort();
  const uint16_t http2_port_ = FreePort();
  std::optional<Peer> nginx_;
};
INSTANTIATE_TEST_SUITE_P(, XhttpBehindNginx,
                         testing::Values("stream-one", "stream-up", "packet-up"),
                         [](const auto& info) { return AsTestName(info.param); });

TEST_P(XhttpBehindNginx, CarriesStreamsAndDatagramsOverEitherVersion) {
  const NetAddr target = Must(NetAddr::Parse(kForwardedTo));
  // Each port goes with the one version it is meant for, so a failure's trace names the version.
  for (const auto& [port, alpn] :
       {std::pair(http1_port_, "http/1.1"), std::pair(http2_port_, "h2")}) {
    SCOPED_TRACE(alpn);
    const ProxyPtr proxy = Client(port, alpn);
    EXPECT_OK(CheckTcp(*proxy, target, 1 << 20));
    EXPECT_OK(CheckUdp(*proxy, target, 2000));
  }
}

// Uploads over nginx's HTTP/1.1 port, downloads over its HTTP/2 one.
TEST_P(XhttpBehindNginx, TakesTheDownloadsWhereTheirSettingsSay) {
  // The Result is kept unopened because stream-one has to be refused when the proxy is built. That
  // mode carries both directions in one request, which leaves no separate download to send
  // elsewhere.
  const Result<ProxyPtr> proxy = NewProxy(
      http1_port_,
      Keys("http/1.1", fmt::format(", download-settings: {{port: {}, alpn: [h2]}}", http2_port_)));
  if (GetParam() == "stream-one") {
    EXPECT_EQ(ErrorText(proxy), R"(xhttp mode "stream-one" cannot be used with download-settings)");
    return;
  }
  // In the other two modes both ports lead through nginx to the same inbound, which has to join an
  // upload and a download that came over different connections and HTTP versions.
  const NetAddr target = Must(NetAddr::Parse(kForwardedTo));
  EXPECT_OK(CheckTcp(*Must(proxy), target, 1 << 20));
  EXPECT_OK(CheckUdp(*Must(proxy), target, 2000));
}

}  // namespace
}  // namespace kestrune::test
