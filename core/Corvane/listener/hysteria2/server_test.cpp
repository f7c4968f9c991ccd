#include "core/Corvane/listener/hysteria2/server.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/listener/hysteria2/masquerade.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/transport/hysteria2/client.h"
#include "core/Corvane/transport/hysteria2/server.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http3/client.h"
#include "core/wire/quic/endpoint.h"
#include "platform/files.h"
#include "platform/random.h"
#include "tests/support/dead_end_tunnel.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/protocols/hysteria2_server.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/wait_for.h"

namespace kestrune::listener {
namespace {

using test::Must;

using NoTunnel = test::DeadEndTunnel;

TEST(Hysteria2Inbound, GivesEachPortOfARangeItsOwnSocket) {
  const test::LocalCertificate tls;
  NoTunnel tunnel;
  // Three ports in a row that are free: a few tries at random.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto first = static_cast<uint16_t>(20000 + platform::RandomBelow(30000));
    const InboundListenerPtr inbound = Must(ParseListener(Must(
        ParseYaml(fmt::format("{{name: in, type: hysteria2, listen: 127.0.0.1, port: '{}-{}', {}}}",
                              first, first + 2, tls.server_keys)))));
    if (!inbound->Listen(tunnel)) continue;
    EXPECT_EQ(inbound->Address(),
              fmt::format("127.0.0.1:{},127.0.0.1:{},127.0.0.1:{}", first, first + 1, first + 2));
    inbound->Close();
    return;
  }
  FAIL() << "no three free ports in a row";
}

TEST(Hysteria2Inbound, LogsEachUserInByTheirOwnWholePassword) {
  const test::LocalCertificate certificate;
  const test::EchoInbound inbound(fmt::format(
      "type: hysteria2, {}, users: {{alice: secret, bob: hunter2}}", certificate.server_keys));
  // The user that the password logs in, or "" when it is refused.
  const auto login = [&](std::string password) -> std::string {
    hysteria2::ClientOptions options;
    options.password = std::move(password);
    options.dial = [&](const Context& ctx) -> Result<quic::ConnectionPtr> {
      tls::ClientConfig tls = certificate.authority.ClientConfig("localhost");
      tls.alpn = {"h3"};
      quic::Config config;
      config.datagrams = true;
      return quic::Dial(ctx, TRY(ListenUdp(test::Loopback())), test::Loopback(inbound.port()), tls,
                        config);
    };
    const hysteria2::ClientPtr client = hysteria2::Client::New(std::move(options));
    const Result<StreamPtr> stream =
        client->DialConn(Context().WithTimeout(std::chrono::seconds(10)), "example.com:443");
    if (!stream) {
      EXPECT_TRUE(stream.error().Is(hysteria2::kErrAuth)) << stream.error().text();
      return "";
    }
    EXPECT_OK((*stream)->Write(AsBytes("x")));
    uint8_t echoed = 0;
    EXPECT_OK(ReadFull(**stream, MutableBytes(&echoed, 1)));
    (*stream)->Close();
    client->Close();
    return inbound.Seen().back().in_user;
  };
  EXPECT_EQ(login("hunter2"), "bob");
  EXPECT_EQ(login("secret"), "alice");
  for (const std::string_view near : {"secre", "secret2", "Secret", "alice", ""}) {
    EXPECT_EQ(login(std::string(near)), "") << near;
  }
}

// A Hysteria 2 server on loopback whose masquerade proxies to a site behind the tunnel, and an
// HTTP/3 client of it.
class Hysteria2Masquerade : public testing::Test {
 protected:
  void Start(Tunnel& site, Duration body_timeout = 30s, std::string url = "http://127.0.0.1:1/") {
    hysteria2::ServerOptions options;
    options.masquerade = Must(NewMasquerade(url, &site, body_timeout));
    server_.emplace(Must(ListenUdp(test::Loopback())), authority_, std::move(options),
                    quic::Config());
    tls::ClientConfig client_tls = authority_.ClientConfig("localhost");
    client_tls.alpn = {"h3"};
    connection_ = Must(
        quic::Dial(ctx_, Must(ListenUdp(test::Loopback())), server_->LocalAddr(), client_tls, {}));
    client_ = Must(http3::Client::New(connection_));
  }

  void TearDown() override {
    if (connection_) connection_->CloseWithError(0, "");
    server_.reset();
  }

  // Sends the head; the answer must come within 3 s.
  http3::MessageStreamPtr Send(std::string method, std::string content_length = "",
                               std::string target = "/page") {
    http3::Request request;
    request.head.method = std::move(method);
    request.head.target = std::move(target);
    request.head.host = "localhost";
    if (!content_length.empty()) request.head.headers.Add("Content-Length", content_length);
    const http3::MessageStreamPtr stream = Must(client_->Send(ctx_, request));
    stream->SetReadDeadline(After(3s));
    return stream;
  }

  // As file:///tmp/folder, or where folders are on drives, file:///C:/folder.
  static std::string FileUrl(const std::filesystem::path& folder) {
    std::string url = "file://" + folder.generic_string();
    if (folder.has_root_name()) url.insert(7, "/");
    return url;
  }

  const test::TestAuthority authority_;
  const Context ctx_ = Context().WithTimeout(10s);
  std::optional<test::Hysteria2Server> server_;
  quic::ConnectionPtr connection_;
  std::unique_ptr<http3::Client> client_;
};

// The server's keep-alive holds a stranger's connection up, so a body that never comes would hold
// the request's task for good.
TEST_F(Hysteria2Masquerade, AnswersARequestWhoseBodyNeverComes) {
  NoTunnel tunnel;
  Start(tunnel, 100ms);
  const http3::MessageStreamPtr stream = Send("POST", "10");
  ASSERT_OK(stream->Write(AsBytes("ab")));
  const Result<http::ResponseHead> head = http3::Client::ReadResponse(*stream);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 502);
  // The answer ends, and with it the request.
  uint8_t byte = 0;
  const Result<size_t> read = stream->Read(MutableBytes(&byte, 1));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrEof)) << read.error().text();
}

// Reads what a site is sent up to the end of the request's head.
void ReadRequestHead(Stream& conn) {
  std::string request;
  uint8_t buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const Result<size_t> read = conn.Read(buffer);
    if (!read) break;
    request.append(AsText(ByteView(buffer, *read)));
  }
}

// A site that starts a chunked page and breaks off inside it.
class BrokenSite final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    ReadRequestHead(*conn);
    (void)conn->Write(
        AsBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nthe first"));
    conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

// Without a length of its own, a page cut short would otherwise reach the stranger as whole.
TEST_F(Hysteria2Masquerade, BreaksOffAPageThatTheSiteBreaksOff) {
  BrokenSite site;
  Start(site);
  const http3::MessageStreamPtr stream = Send("GET");
  ASSERT_OK(stream->CloseWrite());
  // The reset may overtake the head.
  const Result<Bytes> body = [&]() -> Result<Bytes> {
    EXPECT_EQ(TRY(http3::Client::ReadResponse(*stream)).status, 200);
    return ReadAll(*stream, 1000);
  }();
  ASSERT_FALSE(body) << AsText(*body);
  EXPECT_FALSE(body.error().Is(kErrEof)) << body.error().text();
}

// A site whose page is larger than what a visitor's window lets through unread, and that tells when
// the proxy has let go of its connection.
class LargeSite final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    ReadRequestHead(*conn);
    constexpr size_t kSize = 8 << 20;
    if (conn->Write(AsBytes(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kSize)))) {
      (void)conn->Write(Bytes(kSize, 'x'));
    }
    conn->Close();
    released = true;
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}

  std::atomic<bool> released = false;
};

// A visitor who asks for a page and never reads it would otherwise hold the request's task, and
// the site's connection, for as long as the server's keep-alive holds his.
TEST_F(Hysteria2Masquerade, LetsGoOfAVisitorWhoNeverTakesThePage) {
  LargeSite site;
  Start(site, 100ms);
  const http3::MessageStreamPtr stream = Send("GET");
  ASSERT_OK(stream->CloseWrite());
  EXPECT_TRUE(test::WaitFor([&] { return site.released.load(); }, 5s));
  // What came is not taken for the whole page.
  stream->SetReadDeadline(After(5s));
  const Result<Bytes> page = [&]() -> Result<Bytes> {
    TRY(http3::Client::ReadResponse(*stream));
    return ReadAll(*stream, 16 << 20);
  }();
  EXPECT_FALSE(page);
}

// A HEAD is answered with the head of the GET, whose length a client may read as the page's, and
// which a visitor compares with what an ordinary web server says.
TEST_F(Hysteria2Masquerade, AnswersAHeadOfAFileWithTheLengthOfItsPage) {
  NoTunnel tunnel;
  const test::TempDir folder;
  folder.Write("page", "twelve bytes");
  Start(tunnel, 30s, FileUrl(folder.path()));
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    const http3::MessageStreamPtr stream = Send(head ? "HEAD" : "GET");
    ASSERT_OK(stream->CloseWrite());
    const http::ResponseHead answer = Must(http3::Client::ReadResponse(*stream, head));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.Get("Content-Length"), "12");
    EXPECT_EQ(AsText(Must(ReadAll(*stream, 100))), head ? "" : "twelve bytes");
  }
}

// As a user's own folder, where the site is often kept, often is.
TEST_F(Hysteria2Masquerade, ServesAFileFromAFolderNamedInLettersBeyondAscii) {
  NoTunnel tunnel;
  const test::TempDir root;
  const std::filesystem::path folder = root.path() / test::kFolderOfAnyName;
  ASSERT_OK(platform::WriteFile(folder / "page", "twelve bytes"));
  Start(tunnel, 30s, FileUrl(folder));
  const http3::MessageStreamPtr stream = Send("GET");
  ASSERT_OK(stream->CloseWrite());
  EXPECT_EQ(Must(http3::Client::ReadResponse(*stream, false)).status, 200);
  EXPECT_EQ(AsText(Must(ReadAll(*stream, 100))), "twelve bytes");
}

// A browser asks for a page by its name percent-encoded, as for one with a space or letters beyond
// ASCII; what the name says once decoded must still lie in the folder.
TEST_F(Hysteria2Masquerade, ServesAFileByItsNamePercentEncodedAndNothingOutsideTheFolder) {
  NoTunnel tunnel;
  const test::TempDir root;
  ASSERT_OK(platform::WriteFile(root.path() / "site" / u8"\u00fcber uns.html", "about us"));
  ASSERT_OK(platform::WriteFile(root.path() / "site" / "100%", "all"));
  ASSERT_OK(platform::WriteFile(root.path() / "secret", "kept"));
  Start(tunnel, 30s, FileUrl(root.path() / "site"));
  const std::pair<std::string, std::string> cases[] = {
      {"/%C3%BCber%20uns.html", "about us"},
      {"/%c3%bcber%20uns.html?q=1", "about us"},
      {"/100%25", "all"},
      {"/100%", "404 page not found\n"},
      {"/%2e%2e/secret", "404 page not found\n"},
      {"/x%2F..%2F..%2Fsecret", "404 page not found\n"},
      {"/x%5C..%5C..%5Csecret", "404 page not found\n"},
      {"/..%5Csecret", "404 page not found\n"},
  };
  for (const auto& [target, page] : cases) {
    SCOPED_TRACE(target);
    const http3::MessageStreamPtr stream = Send("GET", "", target);
    ASSERT_OK(stream->CloseWrite());
    (void)Must(http3::Client::ReadResponse(*stream, false));
    EXPECT_EQ(std::string(AsText(Must(ReadAll(*stream, 100)))), page);
  }
}

}  // namespace
}  // namespace kestrune::listener
