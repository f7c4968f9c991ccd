#include "core/Corvane/listener/hysteria2/server.h"

#include <gtest/gtest.h>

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
#include "platform/random.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::listener {
namespace {

using test::Must;

class NoTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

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

// The server's keep-alive holds a stranger's connection up, so a body that never comes would hold
// the request's task for good.
TEST(Hysteria2Masquerade, AnswersARequestWhoseBodyNeverComes) {
  const test::TestAuthority authority;
  tls::ServerConfig tls = authority.ServerConfig({"localhost"});
  tls.alpn = {"h3"};
  const quic::ListenerPtr listener = Must(quic::Listen(Must(ListenUdp(test::Loopback())), tls, {}));
  NoTunnel tunnel;
  hysteria2::ServerOptions options;
  options.masquerade = Must(NewMasquerade("http://127.0.0.1:1/", &tunnel, 100ms));
  TaskGroup server;
  server.Spawn([&] { hysteria2::ServeListener(*listener, options, server.context()); });
  tls::ClientConfig client_tls = authority.ClientConfig("localhost");
  client_tls.alpn = {"h3"};
  const Context ctx = Context().WithTimeout(10s);
  const quic::ConnectionPtr connection = Must(
      quic::Dial(ctx, Must(ListenUdp(test::Loopback())), listener->LocalAddr(), client_tls, {}));
  const auto client = Must(http3::Client::New(connection));
  http3::Request request;
  request.head.method = "POST";
  request.head.target = "/form";
  request.head.host = "localhost";
  request.head.headers.Add("Content-Length", "10");
  const http3::MessageStreamPtr stream = Must(client->Send(ctx, request));
  ASSERT_OK(stream->Write(AsBytes("ab")));
  stream->SetReadDeadline(After(3s));
  const Result<http::ResponseHead> head = http3::Client::ReadResponse(*stream);
  if (head) {
    EXPECT_EQ(head->status, 502);
    // The answer ends, and with it the request.
    uint8_t byte = 0;
    const Result<size_t> read = stream->Read(MutableBytes(&byte, 1));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kErrEof)) << read.error().text();
  }
  connection->CloseWithError(0, "");
  listener->Close();
  server.Close();
  ASSERT_TRUE(head) << head.error().text();
}

}  // namespace
}  // namespace kestrune::listener
