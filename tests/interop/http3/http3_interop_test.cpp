// Our HTTP/3 client against Caddy, and headless Chromium against our HTTP/3 server.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http3/client.h"
#include "core/wire/http3/server.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/tls/certificate.h"
#include "platform/files.h"
#include "platform/random.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

// Checks HTTP/3 both ways over loopback: the client fetches a random file of 1 MiB from Caddy, and
// Chromium loads a page from the server. Each side must trust a certificate made during the test,
// so the first test reads the root that Caddy writes and the second hands Chromium a key hash.
// Both outside programs keep their state in a temporary directory.
TEST(Http3Interop, OurClientFetchesFromCaddy) {
  const TempDir files;
  const Bytes body = platform::RandomBytes(1 << 20);
  files.Write("site/file", std::string(AsText(body)));
  const uint16_t port = FreePort();
  const uint16_t http_port = FreePort();
  const std::string storage = (files / "storage").string();
  // The storage path is set so that the test can find the root certificate, and skip_install_trust
  // keeps that root out of the system's trust store. The HTTP port is a free one, as the default
  // of 80 may be taken or need privileges.
  files.Write("Caddyfile", fmt::format(R"({{
	admin off
	skip_install_trust
	storage file_system {}
	http_port {}
	https_port {}
	auto_https disable_redirects
}}
localhost:{} {{
	tls internal
	root * {}
	file_server
}}
)",
                                       storage, http_port, port, port, (files / "site").string()));
  Process caddy(
      {"caddy", "run", "--config", (files / "Caddyfile").string(), "--adapter", "caddyfile"},
      {.environment = {"HOME=" + files.path().string(),
                       "XDG_DATA_HOME=" + (files / "data").string(),
                       "XDG_CONFIG_HOME=" + (files / "config").string()}});
  const auto root = files / "storage/pki/authorities/local/root.crt";

  // Caddy makes its authority and its certificate first; try until it answers.
  Result<http3::Client::Response> response = Fail("caddy never answered");
  for (int attempt = 0; attempt < 40 && !response; ++attempt) {
    ASSERT_TRUE(caddy.IsRunning()) << caddy.Errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // The root may not be written yet. It is read afresh on each try, and a missing file just
    // leads to the next one.
    auto pem = platform::ReadFile(root, 1 << 20);
    if (!pem) continue;
    tls::ClientConfig tls;
    tls.server_name = "localhost";
    tls.alpn = {"h3"};
    tls.roots = tls::CertPool::Of(tls::ParsePemCertificates(*pem));

    auto packets = Must(ListenUdp(Loopback()));
    auto connection = quic::Dial(Context().WithTimeout(std::chrono::seconds(3)), packets,
                                 Loopback(port), tls, {});
    if (!connection) {
      // Keeps the latest error for the assertion after the loop.
      response = Fail(connection.error());
      continue;
    }
    auto client = Must(http3::Client::New(*connection));
    http3::Request request;
    request.head.target = "/file";
    request.head.host = fmt::format("localhost:{}", port);
    response = client->Fetch(Context().WithTimeout(std::chrono::seconds(20)), request);
    (*connection)->CloseWithError(0, "");
  }
  ASSERT_TRUE(response) << response.error().text() << "\n" << caddy.Errors();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->head.headers.Get("server"), "Caddy");
  // Compared apart from the bytes, so that a short body is reported with its length.
  EXPECT_EQ(response->body.size(), body.size());
  EXPECT_TRUE(response->body == body);
}

// The server must be listening before Chromium starts, and the page counts as loaded when its text
// shows up in the DOM that Chromium prints.
TEST(Http3Interop, ChromiumLoadsAPageFromOurServer) {
  const TempDir files;
  const TestAuthority authority;
  const TestCertificate leaf = authority.Issue({"localhost"});
  files.Write("leaf.pem", leaf.certificate);
  // Chromium trusts the leaf by the hash of its public key.
  Process hash({"sh", "-c",
                "openssl x509 -in " + (files / "leaf.pem").string() +
                    " -pubkey -noout | openssl pkey -pubin -outform der | "
                    "openssl dgst -sha256 -binary | base64"});
  ASSERT_EQ(Must(hash.Wait()), 0) << hash.Errors();
  const std::string spki(Trim(hash.Output()));

  auto packets = Must(ListenUdp(Loopback()));
  const uint16_t port = packets->LocalAddr().endpoint().port;
  tls::ServerConfig tls = authority.ServerConfig({"localhost"});
  // The server has to present the very key that was hashed above, so the leaf replaces the
  // configuration's own certificate.
  tls.certificate = Fixed(leaf.pair);
  tls.alpn = {"h3"};
  quic::ListenerPtr listener = Must(quic::Listen(packets, tls, {}));
  std::atomic<int> requests = 0;
  TaskGroup tasks;
  // Also when the browser's wait fails: the tasks use the listener, the count and the group.
  const ScopeExit stop([&] {
    // Closing the listener ends the accept loop, and closing the group then cancels its context,
    // which the tasks below wait on.
    listener->Close();
    tasks.Close();
  });
  tasks.Spawn([&] {
    while (auto connection = listener->Accept(tasks.context())) {
      // The task keeps its own handle to the connection, because the loop's variable is gone by
      // the next round.
      tasks.Spawn([&, connection = *connection] {
        (void)http3::Serve(connection, [&](http3::ServerRequest& served) {
          ++requests;
          http::ResponseHead head;
          // A browser may also ask for other things, such as an icon; these get a 404 with no
          // body.
          head.status = served.request.head.target == "/" ? 200 : 404;
          head.headers.Add("content-type", "text/html");
          if (!http3::Respond(*served.stream, head)) return;
          if (head.status == 200) {
            (void)served.stream->Write(
                AsBytes("<html><body><p id=\"k\">served over our HTTP/3</p></body></html>"));
          }
          (void)served.stream->CloseWrite();
        });
      });
      // Serve can last as long as its connection, so a second task closes the connection when the
      // group is cancelled. Without it, closing the group could wait on a connection that the
      // browser left open.
      tasks.Spawn([&, connection = *connection] {
        tasks.context().Wait();
        connection->CloseWithError(0, "");
      });
    }
  });

  const std::string origin = fmt::format("localhost:{}", port);
  // Chromium would otherwise try TCP first, where this server does not listen. The resolver rule
  // keeps localhost from becoming ::1, and the key hash list takes effect only together with a
  // user data directory.
  Process chromium(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
       "--user-data-dir=" + (files / "profile").string(), "--enable-quic",
       "--origin-to-force-quic-on=" + origin, "--host-resolver-rules=MAP localhost 127.0.0.1",
       "--ignore-certificate-errors-spki-list=" + spki, "--dump-dom", "https://" + origin + "/"},
      {.environment = {"HOME=" + files.path().string()}});
  const int status = Must(chromium.Wait(std::chrono::seconds(60)));
  // Stops the server before the results are checked, so the count is final. The scope exit makes
  // the same two calls again, so both must bear being repeated.
  listener->Close();
  tasks.Close();
  EXPECT_EQ(status, 0) << chromium.Errors();
  EXPECT_NE(chromium.Output().find("served over our HTTP/3"), std::string::npos)
      << chromium.Output() << chromium.Errors();
  EXPECT_GE(requests, 1);
}

}  // namespace
}  // namespace kestrune::test
