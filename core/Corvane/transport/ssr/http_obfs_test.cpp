#include "core/Corvane/transport/ssr/http_obfs.h"

#include "base/text.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::ssr {
namespace {

using test::Faults;
using test::ScriptedStream;

// The request that a first write of `size` bytes goes out in.
std::string FirstRequest(const ObfsBase& base, bool post, size_t size) {
  const auto wire = std::make_shared<ScriptedStream>();
  const StreamPtr conn = NewHttpObfs(base, post)->StreamConn(wire);
  EXPECT_OK(conn->Write(Bytes(size, 0xab)));
  EXPECT_OK(conn->Write(AsBytes("later")));
  std::string written(AsText(wire->written()));
  EXPECT_TRUE(written.ends_with("later"));
  return written.substr(0, written.size() - 5);
}

size_t PathBytes(std::string_view request) {
  const size_t start = request.find('/') + 1;
  return (request.find(' ', start) - start) / 3;
}

TEST(HttpObfs, PutsTheFirstBytesInThePathAndTheRestInTheBody) {
  const ObfsBase base{.host = "example.com", .port = 8080, .iv_size = 16};
  // 110 bytes fit the path whole.
  std::string request = FirstRequest(base, false, 110);
  EXPECT_TRUE(request.starts_with("GET /%ab%ab")) << request;
  EXPECT_EQ(PathBytes(request), 110);
  EXPECT_TRUE(request.ends_with("\r\n\r\n"));
  EXPECT_THAT(request, testing::HasSubstr(" HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: "));
  EXPECT_THAT(request, testing::HasSubstr("\r\nDNT: 1\r\nConnection: keep-alive\r\n\r\n"));
  // From 111 on, 46 to 110 go in the path.
  for (int i = 0; i < 20; ++i) {
    request = FirstRequest(base, true, 111);
    const size_t in_path = PathBytes(request);
    EXPECT_GE(in_path, 46);
    EXPECT_LE(in_path, 110);
    EXPECT_EQ(request.size() - request.find("\r\n\r\n") - 4, 111 - in_path);
    EXPECT_TRUE(request.starts_with("POST /"));
    EXPECT_THAT(request, testing::ContainsRegex("boundary=[A-Za-z0-9]{32}\r\nDNT: 1"));
  }
}

TEST(HttpObfs, TakesHostsAndAHeadFromTheParameter) {
  for (const std::string_view param : {"a.test#X-One: 1\nX-Two: 2", "a.test#X-One: 1\\nX-Two: 2"}) {
    const std::string request =
        FirstRequest({.host = "s", .port = 80, .param = std::string(param)}, false, 4);
    EXPECT_EQ(request,
              "GET /%ab%ab%ab%ab HTTP/1.1\r\nHost: a.test\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");
  }
  std::set<std::string> hosts;
  for (int i = 0; i < 64; ++i) {
    const std::string request = FirstRequest({.port = 80, .param = "a.test,b.test"}, false, 0);
    const size_t host = request.find("Host: ") + 6;
    hosts.insert(request.substr(host, request.find("\r\n", host) - host));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"a.test", "b.test"}));
}

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello";

TEST(HttpObfs, SkipsAResponseHeadThatComesAByteAtATime) {
  const auto wire = std::make_shared<ScriptedStream>(AsBytes(kAnswer));
  const StreamPtr conn =
      NewHttpObfs({.port = 80}, false)->StreamConn(WithFaults(wire, Faults{.max_read = 1}));
  EXPECT_EQ(test::Must(test::ReadText(*conn, 5)), "hello");
}

TEST(HttpObfs, FailsAResponseCutAnywhere) {
  for (size_t cut = 0; cut < kAnswer.size(); ++cut) {
    const auto wire = std::make_shared<ScriptedStream>(AsBytes(kAnswer));
    const StreamPtr conn =
        NewHttpObfs({.port = 80}, false)->StreamConn(WithFaults(wire, Faults{.cut_at = cut}));
    EXPECT_FALSE(test::ReadText(*conn, 5)) << cut;
  }
}

TEST(HttpObfs, RefusesAnEndlessHead) {
  const auto wire = std::make_shared<ScriptedStream>(Bytes(40000, 'a'));
  const StreamPtr conn = NewHttpObfs({.port = 80}, false)->StreamConn(wire);
  EXPECT_FALSE(test::ReadText(*conn, 5));
}

}  // namespace
}  // namespace kestrune::ssr
