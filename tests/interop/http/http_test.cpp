// Our HTTP client against nginx and nghttpd, and our server against curl and h2load.
#include "core/runtime/socket.h"
#include "core/wire/http/client.h"
#include "tests/support/http/http_server.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::http {
namespace {

using test::Must;

// Sends a 12 MiB body through each pairing of client and server and checks that the same bytes
// come back. The fixture makes the certificate files and the clients; each test starts its own
// servers on loopback, and the external ones are awaited before use. Bodies are compared inside
// EXPECT_TRUE, so a mismatch does not print megabytes.
class HttpInterop : public testing::Test {
 protected:
  Client NewClient(bool http2, bool prior_knowledge = false) const {
    return Client({
        .dial = [](const Context& ctx,
                   const NetAddr& to) { return ConnectTcp(ctx, to.endpoint()); },
        .tls = authority_.ClientConfig(),
        .http2 = http2,
        .prior_knowledge = prior_knowledge,
    });
  }

  static RequestHead Request(std::string method, std::string scheme, uint16_t port) {
    return {method, "/file", test::Loopback(port).ToString(), scheme};
  }

  // The order of these members matters: the certificate comes from the authority, and the two
  // paths need both the directory and the certificate.
  const test::TempDir files_;
  const Bytes large_ = test::PatternBytes(12 << 20);
  const test::TestAuthority authority_;
  const test::TestCertificate issued_ = authority_.Issue();
  const std::string certificate_ = files_.Write("certificate.pem", issued_.certificate);
  const std::string key_ = files_.Write("key.pem", issued_.private_key);
};

TEST_F(HttpInterop, TheClientStoresAndFetchesALargeFileWithNginx) {
  const uint16_t plain = test::FreePort();
  const uint16_t secure = test::FreePort();
  // Relative paths resolve against the prefix given with -p, so the files stay in the temporary
  // directory. A body size of 0 lifts nginx's limit of 1 MiB, which would refuse the upload.
  // Without daemon and master, nginx is the one process that the test started.
  const std::string settings =
      files_.Write("nginx.conf", fmt::format(R"(
    daemon off; master_process off; pid nginx.pid; events {{}}
    http {{
      access_log off; client_max_body_size 0;
      client_body_temp_path t; proxy_temp_path t; fastcgi_temp_path t; uwsgi_temp_path t;
      scgi_temp_path t;
      server {{
        listen 127.0.0.1:{}; listen 127.0.0.1:{} ssl http2;
        ssl_certificate {}; ssl_certificate_key {};
        root .; dav_methods PUT DELETE;
      }}
    }})",
                                             plain, secure, certificate_, key_));
  const test::Process nginx({"nginx", "-e", "stderr", "-p", files_.path(), "-c", settings});
  ASSERT_TRUE(test::WaitForPort(secure)) << nginx.Errors();

  const std::tuple<const char*, uint16_t, Version> ways[] = {{"http", plain, Version::kHttp11},
                                                             {"https", secure, Version::kHttp11},
                                                             {"https", secure, Version::kHttp2}};
  for (const auto& [scheme, port, version] : ways) {
    Client client = NewClient(version == Version::kHttp2);
    const CallPtr upload = Must(client.Open({}, Request("PUT", scheme, port), /*has_body=*/true));
    ASSERT_OK(upload->Write(large_));
    // This ends the body; nginx answers only when it has the whole file.
    ASSERT_OK(upload->CloseWrite());
    EXPECT_EQ(Must(upload->ReadResponse()).status, 201);

    const Response fetched = Must(client.Do({}, Request("GET", scheme, port)));
    // Over TLS the version is negotiated, so this shows that the client got the one it was set up
    // for.
    EXPECT_EQ(fetched.version, version);
    EXPECT_TRUE(Must(fetched.ReadBody(large_.size())) == large_);
    // Deleting the file lets the next round create it again; a PUT over an existing file would get
    // 204 instead of 201.
    EXPECT_EQ(Must(client.Do({}, Request("DELETE", scheme, port))).status, 204);
  }
}

TEST_F(HttpInterop, TheClientGetsALargeBodyAndTrailersBackFromNghttpd) {
  for (const bool secure : {true, false}) {
    const uint16_t port = test::FreePort();
    std::vector<std::string> command = {"nghttpd",       "-a127.0.0.1",        "--echo-upload",
                                        "--trailer=x:y", std::to_string(port), key_,
                                        certificate_};
    // The option goes right after the program's name, ahead of the port and the other positional
    // arguments.
    if (!secure) command.insert(command.begin() + 1, "--no-tls");
    const test::Process nghttpd(command);
    ASSERT_TRUE(test::WaitForPort(port)) << nghttpd.Errors();
    const Response response = Must(
        NewClient(true, !secure).Do({}, Request("POST", secure ? "https" : "http", port), large_));
    EXPECT_TRUE(Must(response.ReadBody(large_.size())) == large_);
    // Trailers follow the body, so they are looked up after it has been read to its end.
    EXPECT_EQ(response.body->Trailers().Get("x"), "y");
  }
}

TEST_F(HttpInterop, TheServerServesCurlAndH2load) {
  const auto store_and_return = [](Exchange& exchange) {
    // The limit of 33554432 bytes leaves room for the large body of 12582912. If reading fails,
    // nothing is written, and the comparison with the upload fails.
    const Result<Bytes> body = ReadAll(exchange, 1 << 25);
    if (body) (void)exchange.Write(*body);
  };
  const test::HttpServer plain(store_and_return);
  const test::HttpServer secure(store_and_return, authority_.ServerConfig());
  const std::string upload = files_.Write("upload", AsText(large_));
  const std::string roots = files_.Write("roots.pem", authority_.pem());
  // Each option is a single argument, which is why the header is joined to its -H. It makes curl
  // send chunks instead of a Content-Length.
  const std::pair<std::string, std::string> ways[] = {
      {plain.Url(), "--http1.0"},
      {plain.Url(), "-HTransfer-Encoding: chunked"},
      {plain.Url(), "--http2-prior-knowledge"},
      {secure.Url(), "--http1.1"},
      {secure.Url(), "--http2"},
  };
  for (const auto& [url, option] : ways) {
    const std::string returned = Must(test::RunProgram(
        {"curl", "-fsS", "--cacert", roots, option, "--data-binary", "@" + upload, url}));
    EXPECT_TRUE(returned == AsText(large_)) << url << " " << option;
  }

  // At 100000 bytes a body is larger than HTTP/2's initial window of 65535, so it passes only if
  // windows are updated. Each of the 4 connections carries 100 requests, up to 20 at once.
  const std::string small = files_.Write("small", std::string(100'000, 'x'));
  for (const std::string& url : {plain.Url(), secure.Url()}) {
    EXPECT_THAT(Must(test::RunProgram({"h2load", "-n400", "-c4", "-m20", "-d", small, url})),
                testing::HasSubstr("400 succeeded, 0 failed"));
  }
}

}  // namespace
}  // namespace kestrune::http
