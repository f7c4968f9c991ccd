#include "core/Corvane/transport/carrier/http.h"
#include "core/Corvane/transport/carrier/tls.h"
#include "core/Corvane/transport/carrier/websocket.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/mux/yamux.h"
#include "core/wire/tls/server.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/websocket_switch.h"

namespace kestrune::carrier {
namespace {

using namespace test;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kSwitched[] = "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n";

std::shared_ptr<ScriptedStream> Peer(std::string_view says) {
  return std::make_shared<ScriptedStream>(AsBytes(says));
}

// The switch that a server that speaks WebSocket answers with.
StreamPtr Switching(StreamPtr wire) {
  return std::make_shared<WebSocketAnswer>(
      std::move(wire), std::string(kSwitched) + "Sec-WebSocket-Accept: {}\r\n\r\n");
}

TEST(WebsocketCarrier, PutsEarlyDataWhereItIsToldAndTheRestInAFrame) {
  struct Case {
    WebsocketConfig config;
    std::string start;
    std::string field;
    size_t framed;
  };
  const Case cases[] = {
      {{"a", "/ws?x=1&ed=4"}, "GET /ws?x=1 HTTP/1.1\r\nHost: a\r\n", "Protocol: aGVsbA\r\n", 7},
      {{"a", "ws", {{"host", "b"}}, 9}, "GET /wsaGVsbG8 HTTP/1.1\r\nHost: b\r\n", "Version: 13", 0},
      {{"a", "/?ed=abc", {{"x-y", "1"}}}, "GET /?ed=abc HTTP/1.1\r\n", "X-Y: 1\r\n", 11},
  };
  for (const Case& row : cases) {
    const auto server = Peer("");
    ASSERT_OK(
        Must(StreamWebsocketConn({}, Switching(server), row.config))->Write(AsBytes("hello")));
    const std::string sent(AsText(server->written()));
    EXPECT_THAT(sent, testing::AllOf(StartsWith(row.start), HasSubstr(row.field)));
    EXPECT_EQ(sent.size() - sent.find("\r\n\r\n") - 4, row.framed);
  }
}

TEST(WebsocketCarrier, ChecksTheAnswerWheneverItComes) {
  const WebsocketConfig cases[] = {
      {"a"}, {"a", "/?ed=9"}, {.host = "a", .http_upgrade = true, .http_upgrade_fast_open = true}};
  for (const WebsocketConfig& config : cases) {
    const auto answered = [&](std::string_view head) {
      return [&config, head = std::string(head)](StreamPtr in) -> Result<StreamPtr> {
        const StreamPtr stream =
            TRY(StreamWebsocketConn({}, std::make_shared<WebSocketAnswer>(in, head), config));
        TRY(stream->Write(AsBytes("hi")));
        return stream;
      };
    };
    const auto refusal = [&](std::string_view head) {
      const Result<StreamPtr> refused = answered(head)(Peer("page"));
      return refused ? ErrorText(ReadU8(**refused)) : ErrorText(refused);
    };
    const std::string head = std::string(kSwitched) + "Sec-WebSocket-Accept: {}\r\n\r\n";
    // A server that has said all ends with a close frame.
    EXPECT_OK(CheckDecoder(answered(head),
                           AsBytes(config.http_upgrade ? "ok" : "\x82\x02ok\x88\x02\x03\xe8"),
                           AsBytes("ok")));
    EXPECT_THAT(refusal("HTTP/1.1 403 Forbidden\r\n\r\n"),
                HasSubstr("unexpected status: 403 Forbidden"));
    // A switch that no WebSocket server made: what follows it is not to be read as frames.
    if (!config.http_upgrade) {
      EXPECT_THAT(refusal(std::string(kSwitched) + "\r\n"),
                  HasSubstr("unexpected Sec-Websocket-Accept length: 0"));
      EXPECT_THAT(refusal(std::string(kSwitched) +
                          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
                  HasSubstr("unexpected Sec-Websocket-Accept"));
    }
  }
  EXPECT_FALSE(StreamWebsocketConn({}, Peer(kSwitched), {"a", "/", {{"X", "1\r\nY: 2"}}}));
}

TEST(WebsocketCarrier, AReaderWaitsForThePostponedHandshakeAndASilentServerTimesOut) {
  auto [near, far] = Pipe(4096);
  const StreamPtr stream = Must(StreamWebsocketConn({}, near, {"a", "/?ed=9"}));
  EXPECT_TRUE(NeedHandshake(*stream));
  stream->SetDeadline(After(20ms));
  EXPECT_TRUE(FailedWith(ReadU8(*stream), kErrTimeout));
  stream->SetDeadline(After(20ms));
  EXPECT_TRUE(FailedWith(stream->Write(AsBytes("hi")), kErrTimeout));
  stream->SetDeadline(kNoDeadline);
  EXPECT_TRUE(FailedWith(ReadU8(*stream), kErrClosed));
}

// A stream whose handshake went with its first write ends as the stream of any other: one that
// broke resets the connection beneath, so that the server takes what came for no whole.
TEST(WebsocketCarrier, AStreamWithEarlyDataLetsAnAbortThrough) {
  for (const Ending how : {Ending::kClose, Ending::kAbort}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [near, far] = TcpPair();
    const StreamPtr stream =
        Must(StreamWebsocketConn({}, std::make_shared<WebSocketAnswer>(near), {"a", "/?ed=9"}));
    ASSERT_OK(stream->Write(AsBytes("hi")));
    EXPECT_OK(CheckEndBeneath(*stream, *far, how));
  }
}

TEST(WebsocketCarrier, TheServerDeliversEarlyDataFirst) {
  const std::pair<std::string, Bytes> cases[] = {
      {"+/8=", {0xfb, 0xff, 'x'}}, {"-_8", {0xfb, 0xff, 'x'}}, {"chat, other", {'x'}}};
  for (const auto& [protocol, expected] : cases) {
    const http::RequestHead request{
        .headers = {{"Upgrade", "websocket"}, {"Sec-WebSocket-Protocol", protocol}}};
    EXPECT_EQ(Must(ReadAll(*Must(StreamUpgradedWebsocketConn(Peer("x"), request)), 9)), expected);
  }
}

TEST(HttpCarrier, DressesTheFirstWriteAndSkipsAnyHeadOfBoundedSize) {
  const HTTPConfig config{
      "POST", "a", {"/p q"}, {{"Host", {"b"}}, {"user-agent", {"c"}}, {"d", {}}}};
  const auto server = Peer(std::string(32768, 'x') + "\r\n\r\ndata");
  const StreamPtr stream = StreamHTTPConn(server, config);
  for (const std::string_view text : {"one", "two"}) ASSERT_OK(stream->Write(AsBytes(text)));
  EXPECT_EQ(AsText(server->written()),
            "POST /p%20q HTTP/1.1\r\nHost: b\r\nUser-Agent: c\r\nContent-Length: 3\r\n\r\nonetwo");
  EXPECT_FALSE(ReadU8(*stream));
  EXPECT_OK(
      CheckDecoder([&](StreamPtr in) -> Result<StreamPtr> { return StreamHTTPConn(in, config); },
                   AsBytes("HTTP/1.1 404 No\r\nA: b\r\n\r\ndata"), AsBytes("data")));
}

TEST(H2Carrier, TakesOnlyASuccessForAStream) {
  const LeakCheck leaks;
  for (const auto& [status, expected] :
       {std::pair{206, "<ok>"}, {404, "unexpected status: 404 Not Found"}}) {
    auto [near, far] = Pipe();
    const http::Http2SessionPtr server = http::Http2Session::NewServer(far);
    const StreamPtr stream = Must(StreamH2Conn(near, {{"a"}}));
    const http::Http2StreamPtr request = Must(server->AcceptRequest());
    ASSERT_OK(request->WriteResponse({.status = status}));
    ASSERT_OK(request->Write(AsBytes("x")));
    EXPECT_EQ(ErrorText(ReadU8(*stream)), expected);
  }
}

// A session over the request counts its peer's patience from what the connection's socket takes of
// the request's body: a stream opened behind an upload through a slow path is waited for while the
// path drains, and the session ends once it takes nothing.
TEST(H2Carrier, ASessionOverItWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  auto [near, far] = TcpPair();
  const auto uplink = std::make_shared<SlowUplink>(near, 4 << 10);
  const http::Http2SessionPtr server = http::Http2Session::NewServer(far);
  ExpectYamuxPatienceThroughASlowUpload(
      Must(StreamH2Conn(uplink, {{"a"}})), *uplink, [&]() -> Result<StreamPtr> {
        const http::Http2StreamPtr request = TRY(server->AcceptRequest());
        TRY(request->WriteResponse({.status = 200}));
        return StreamPtr(request);
      });
  server->Close();
}

TEST(TlsCarrier, NeverSettlesForLessThanWasAskedFor) {
  const LeakCheck leaks;
  const TestAuthority authority;
  const tls::ServerConfig server = authority.ServerConfig({"example.com"});
  const std::pair<TLSConfig, bool> cases[] = {
      {{.host = "example.com"}, false},
      {{.host = "example.com", .fingerprint = authority.pin()}, true},
      {{.host = "example.com", .skip_cert_verify = true, .client_fingerprint = "chrome"}, true},
      {{.host = "example.com", .skip_cert_verify = true, .fingerprint = std::string(64, '0')},
       false},
      {{.host = "example.com", .skip_cert_verify = true, .reality = tls::RealityConfig()}, false},
  };
  for (const auto& [config, accepted] : cases) {
    auto [near, far] = Pipe(1 << 16);
    Spawn([server, far = far] { (void)tls::Server({}, far, server); });
    EXPECT_EQ(StreamTLSConn({}, near, config).has_value(), accepted);
  }
}

}  // namespace
}  // namespace kestrune::carrier
