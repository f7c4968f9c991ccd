// Headless Chromium against our HTTP/3 server, and our HTTP/3 client against Caddy.
#include <gtest/gtest.h>

#include <filesystem>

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
  tls.certificate = Fixed(leaf.pair);
  tls.alpn = {"h3"};
  quic::ListenerPtr listener = Must(quic::Listen(packets, tls, {}));
  std::atomic<int> requests = 0;
  TaskGroup tasks;
  tasks.Spawn([&] {
    while (auto connection = listener->Accept(tasks.context())) {
      tasks.Spawn([&, connection = *connection] {
        (void)http3::Serve(connection, [&](http3::ServerRequest& served) {
          ++requests;
          http::ResponseHead head;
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
      tasks.Spawn([&, connection = *connection] {
        tasks.context().Wait();
        connection->CloseWithError(0, "");
      });
    }
  });

  const std::string origin = fmt::format("localhost:{}", port);
  Process chromium(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
       "--user-data-dir=" + (files / "profile").string(), "--enable-quic",
       "--origin-to-force-quic-on=" + origin, "--host-resolver-rules=MAP localhost 127.0.0.1",
       "--ignore-certificate-errors-spki-list=" + spki, "--dump-dom", "https://" + origin + "/"},
      {.environment = {"HOME=" + files.path().string()}});
  const int status = Must(chromium.Wait(std::chrono::seconds(60)));
  listener->Close();
  tasks.Close();
  EXPECT_EQ(status, 0) << chromium.Errors();
  EXPECT_NE(chromium.Output().find("served over our HTTP/3"), std::string::npos)
      << chromium.Output() << chromium.Errors();
  EXPECT_GE(requests, 1);
}

}  // namespace
}  // namespace kestrune::test
