/*
 * Carries the Sudoku HTTP tunnel through nginx to our own server, over plain HTTP/1.1 and over
 * HTTP/2 with TLS. The fixture starts the inbound and then an nginx with one port for each
 * version, both leading to the same location. Most checks go through a whole client proxy. The
 * HTTP/2 test also drives the tunnel client directly, so that it can choose where the handshake
 * takes place. The key, path root and mode must be the same on both ends.
 */
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/sudoku/address.h"
#include "core/Corvane/transport/sudoku/early_handshake.h"
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

// The HTTP tunnel must pass through an ordinary reverse proxy, which speaks HTTP/1.1 or HTTP/2 to
// the client and HTTP/1.1 to our server, and need not pass the downlink's trailer on.
class SudokuBehindNginx : public testing::TestWithParam<std::string_view> {
 protected:
  SudokuBehindNginx() {
    // The map sets Connection to upgrade just for requests that ask for one, so a single location
    // serves WebSockets and ordinary requests. Its path, /edge/, comes from the path root edge.
    // Buffering is off in both directions because a streamed body has to arrive while it is still
    // being sent.
    const std::string config = NginxConfig(
        tls_.folder.path().string(),
        fmt::format(R"(
          upstream sudoku {{ server 127.0.0.1:{3}; }}
          map $http_upgrade $connection_upgrade {{ default upgrade; '' ''; }}
          server {{
            listen 127.0.0.1:{0}; listen 127.0.0.1:{4} ssl http2;
            ssl_certificate {1}; ssl_certificate_key {2};
            location /edge/ {{
              proxy_pass http://sudoku; proxy_http_version 1.1;
              proxy_set_header Upgrade $http_upgrade;
              proxy_set_header Connection $connection_upgrade;
              proxy_buffering off; proxy_request_buffering off;
            }}
            location / {{ return 404; }}
          }})",
                    plain_port_, tls_.certificate_file, tls_.key_file, inbound_.port(), h2_port_));
    nginx_.emplace(
        std::vector<std::string>{"nginx", "-e", "stderr", "-p", tls_.folder.path().string(), "-c",
                                 tls_.folder.Write("nginx.conf", config)},
        h2_port_);
  }

  // Our client through the proxy's port, with more keys.
  ProxyPtr Client(uint16_t port, std::string_view keys = {}) const {
    // Further keys follow the mode directly, so the text has to begin with a comma.
    return Must(NewProxy(port, fmt::format("type: sudoku, key: sesame, path-root: edge, "
                                           "http-mask-mode: {}{}",
                                           GetParam(), keys)));
  }

  const LocalCertificate tls_;
  const EchoInbound inbound_{
      fmt::format("type: sudoku, key: sesame, path-root: edge, "
                  "http-mask-mode: {}",
                  GetParam())};
  const uint16_t plain_port_ = FreePort();
  const uint16_t h2_port_ = FreePort();
  // Declared last and so destroyed first: nginx stops before the inbound and the folder with its
  // files go away.
  std::optional<Peer> nginx_;
};
INSTANTIATE_TEST_SUITE_P(, SudokuBehindNginx, testing::Values("stream", "poll", "ws"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(SudokuBehindNginx, OverHttp1) {
  const ProxyPtr proxy = Client(plain_port_);
  EXPECT_OK(CheckTcp(*proxy, Loopback(80), 1 << 20));
  EXPECT_OK(CheckUdp(*proxy, Loopback(53), 2000));
  // Both connections go through the one multiplexed proxy, to different targets, so the second has
  // to work after the first has already used it.
  const ProxyPtr multiplexed = Client(plain_port_, ", multiplex: 'on'");
  EXPECT_OK(CheckTcp(*multiplexed, Loopback(80), 1 << 20));
  EXPECT_OK(CheckTcp(*multiplexed, Loopback(81), 1000));
}

// A proxy carries a WebSocket over HTTP/1.1 alone.
class SudokuBehindNginxOverHttp2 : public SudokuBehindNginx {};
// A derived fixture is a suite of its own, which lets it leave ws out. OverHttp1 belongs to the
// base suite and isn't repeated here.
INSTANTIATE_TEST_SUITE_P(, SudokuBehindNginxOverHttp2, testing::Values("stream", "poll"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(SudokuBehindNginxOverHttp2, CarriesStreams) {
  // The table comes from the same key as the inbound's, since the two ends must agree on it. The
  // handshake's own HTTP mask is turned off because TunnelClient supplies the HTTP.
  sudoku::ProtocolConfig config;
  config.key = "sesame";
  config.table = Must(sudoku::Table::NewWithCustom(sudoku::AeadSeed("sesame"), "", ""));
  config.disable_http_mask = true;
  // The address to dial is numeric, while localhost is given as the host to match the certificate
  // nginx presents.
  const auto client = Must(sudoku::TunnelClient::New(
      fmt::format("127.0.0.1:{}", h2_port_),
      {.mode = std::string(GetParam()),
       .tls = true,
       .host_override = "localhost",
       .path_root = "edge",
       .auth_key = sudoku::AeadSeed("sesame"),
       .dial = [](const Context& ctx, const NetAddr& to) { return ConnectTcp(ctx, to.endpoint()); },
       .tls_config = tls_.authority.ClientConfig("localhost")}));
  for (const size_t size : {1000, 1 << 20}) {
    // The first with the handshake in the tunnel's opening exchange, the other inside the tunnel.
    const auto early = Must(sudoku::EarlyClientState::New(config));
    // The early state is handed over for the 1000-byte round alone. The dial then completes the
    // handshake and makes it Ready. In the 1 MiB round it stays unused, so ClientHandshake has to
    // run inside the tunnel.
    const StreamPtr tunnel =
        Must(client->Dial(Context().WithTimeout(kPatience), size == 1000 ? early.get() : nullptr));
    EXPECT_EQ(early->Ready(), size == 1000);
    const StreamPtr conn = early->Ready() ? Must(early->WrapConn(tunnel))
                                          : Must(sudoku::ClientHandshake(tunnel, config));
    // Either handshake leaves a connection without a destination, so this message must come before
    // any payload.
    ASSERT_OK(sudoku::WriteKipMessage(*conn, sudoku::KipType::kOpenTcp,
                                      Must(sudoku::EncodeAddress("127.0.0.1:80"))));
    conn->SetDeadline(After(kPatience));
    EXPECT_OK(CheckEcho(*conn, size));
    conn->Close();
  }
  // One connection for each size. The count is taken before the proxy below adds its own.
  EXPECT_EQ(inbound_.Seen().size(), 2);

  // Our client, which trusts what the engine trusts.
  ASSERT_OK(ca::AddCertificate(tls_.authority.pem()));
  const ProxyPtr proxy =
      Client(h2_port_, ", http-mask-tls: true, http-mask-host: localhost, multiplex: 'on'");
  EXPECT_OK(CheckTcp(*proxy, Loopback(80), 1 << 20));
  EXPECT_OK(CheckTcp(*proxy, Loopback(81), 1000));
  proxy->Close();
  // The certificate was added to trust that the whole process shares, so it is taken out again to
  // leave later tests as they were.
  ca::ResetCertificate();
}

}  // namespace
}  // namespace kestrune::test
