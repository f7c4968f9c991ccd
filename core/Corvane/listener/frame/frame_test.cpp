#include "core/Corvane/listener/frame/frame.h"

#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::listener {
namespace {

using namespace test;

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

}  // namespace
}  // namespace kestrune::listener
