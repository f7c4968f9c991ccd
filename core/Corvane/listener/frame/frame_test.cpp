#include "core/Corvane/listener/frame/frame.h"

#include "base/encoding.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "tests/support/http/http2_stranger.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::listener {
namespace {

using namespace test;
using namespace std::string_view_literals;

// A protocol whose request is one byte.
Result<Session> Decode(StreamPtr conn) {
  TRY(ReadU8(*conn));
  return [conn] { Echo(conn); };
}

StreamPtr Connect(const TransportOption& option, Duration timeout, std::string_view first_bytes) {
  Frame frame = Must(Frame::New(option, nullptr, Decode));
  frame.SetHandshakeTimeout(timeout);
  auto [near, far] = Pipe(4096);
  Must(near->Write(AsBytes(first_bytes)));
  near->SetDeadline(After(kPatience));
  Spawn([handle = frame.Handler(), far = far] { handle(far); });
  return near;
}

TEST(Frame, DropsASilentStrangerAtEveryStageButNotAUser) {
  const LeakCheck leaks;
  const TestCertificate issued = TestAuthority().Issue();
  const std::pair<TransportOption, std::string_view> strangers[] = {
      {{}, ""},
      {{.certificate = issued.certificate, .private_key = issued.private_key}, "\x16"},
      {{.grpc_service_name = "a"}, ""},
      {{.ws_path = "/"}, "GET / HTTP/1.1\r\n"},
      {{.ws_path = "/"}, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& [option, says] : strangers) {
    EXPECT_OK(ReadAll(*Connect(option, 20ms, says), 4096));
  }

  const StreamPtr user = Connect({}, 500ms, "!");
  Sleep(600ms);
  EXPECT_OK(CheckEcho(*user, 100));
}

// Nor a stranger who asks for what is not there again and again and reads none of the answers,
// which once they fill what is kept for him would wait to be written for good.
TEST(Frame, DropsAStrangerWhoReadsNoneOfItsAnswers) {
  const LeakCheck leaks;
  Frame frame = Must(Frame::New(TransportOption{.ws_path = "/w"}, nullptr, Decode));
  frame.SetHandshakeTimeout(200ms);
  EXPECT_TRUE(
      LetsGoOfAPeerThatReadsNothing(frame.Handler(), "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", 60, 5s));
}

// Over HTTP/2, whose streams wait for the window that the client gives, a stranger who gives none
// is let go of once the answer has waited as long as a handshake may take, whatever he asked for:
// the route of the WebSocket, which HTTP/2 cannot take over, as much as any other path.
TEST(Frame, LetsGoOfAStrangerWhoGivesNoWindowForItsAnswers) {
  const LeakCheck leaks;
  Frame frame = Must(Frame::New(TransportOption{.ws_path = "/w"}, nullptr, Decode));
  frame.SetHandshakeTimeout(200ms);
  for (const std::string_view target : {"/a", "/w"}) {
    EXPECT_TRUE(LetsGoOfAnHttp2PeerThatGivesNoWindow(frame.Handler(), target, 10, 8s)) << target;
  }
}

TEST(Frame, UpgradesOnlyOnItsRoute) {
  const LeakCheck leaks;
  const std::array<std::string, 3> cases[] = {{"/ws", "/ws?a=b", "101"},
                                              {"/ws", "/ws/more", "404"},
                                              {"/ws/", "/ws/more", "101"},
                                              {"/a b", "/a%20b", "101"}};
  for (const auto& [route, target, status] : cases) {
    const StreamPtr client =
        Connect({.ws_path = route}, kPatience, "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(Must(ReadText(*client, 12)), "HTTP/1.1 " + status) << target;
  }
}

// Behind it every front's real site is an echo.
class EchoTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { Echo(conn); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

// A stranger may stay with the real site for as long as he and the site like, but a server that
// is closed, as a reload that drops it closes it, takes those visits along.
TEST(Frame, AStrangersVisitToTheRealSiteEndsWithTheServer) {
  const LeakCheck leaks;
  EchoTunnel tunnel;
  const std::string site = "127.0.0.1:443";
  TransportOption reality, jls, shadow_tls, restls;
  reality.reality_config = {.dest = site,
                            .private_key = Base64Encode(Bytes(32, 1), Base64::kRawUrl),
                            .short_id = {""},
                            .server_names = {"localhost"}};
  jls.jls_config = {.enable = true, .users = {{"a", "b"}}, .dest = site};
  shadow_tls.shadow_tls = {
      .enable = true, .version = 3, .users = {{"a", "b"}}, .handshake = {.dest = site}};
  restls.res_tls = {.enable = true, .dest = site, .password = "a"};
  const TLSMirrorFront mirror{.primary_key = Base64Encode(Bytes(32, 1)), .dest = site};
  const std::string_view http = "GET / HTTP/1.1\r\n";
  const std::string_view record = "\x17\x03\x03\x00\x01!"sv;
  const std::tuple<std::string_view, TransportOption, const TLSMirrorFront*, std::string_view>
      fronts[] = {{"reality", reality, nullptr, http},
                  {"jls", jls, nullptr, http},
                  {"shadow-tls", shadow_tls, nullptr, http},
                  {"res-tls", restls, nullptr, record},
                  {"tlsmirror", {}, &mirror, record}};
  for (const auto& [front, option, mirrored, probe] : fronts) {
    SCOPED_TRACE(front);
    const Frame frame = Must(Frame::New(option, &tunnel, Decode, mirrored));
    const MultiAddrListenerPtr server =
        Must(frame.Open({.listen = "127.0.0.1:0", .tunnel = &tunnel}));
    const StreamPtr visitor =
        Must(ConnectTcp(Context().WithTimeout(kPatience), server->AddrList()[0].endpoint()));
    visitor->SetDeadline(After(kPatience));
    ASSERT_OK(visitor->Write(AsBytes(probe)));
    EXPECT_EQ(Must(ReadText(*visitor, probe.size())), probe);
    server->Close();
    EXPECT_OK(ReadAll(*visitor, 4096));
  }
}

}  // namespace
}  // namespace kestrune::listener
