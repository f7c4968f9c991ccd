// The rendezvous service through its inbound, as an owner and a client see it over HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "core/Corvane/listener/hysteria2_realm/routes.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/client.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

const std::string kNonce(32, 'a');
const std::string kObfs(64, 'b');

class Realm : public testing::Test {
 protected:
  explicit Realm(std::string keys = "token: realm-token, max-realms-per-ip: 2")
      : inbound_("type: hysteria2-realm, " + keys),
        client_({.dial = [port = inbound_.port()](const Context& ctx, const NetAddr&) {
          return ConnectTcp(ctx, Loopback(port));
        }}) {}

  struct Answer {
    int status = 0;
    std::string body;
  };

  http::RequestHead Head(std::string_view method, std::string_view path,
                         std::string_view bearer) const {
    http::RequestHead head;
    head.method = std::string(method);
    head.target = std::string(path);
    head.host = fmt::format("127.0.0.1:{}", inbound_.port());
    head.scheme = "http";
    if (!bearer.empty()) head.headers.Set("Authorization", std::string(bearer));
    return head;
  }

  Answer Ask(std::string_view method, std::string_view path, std::string_view body = "",
             std::string_view bearer = "Bearer realm-token") {
    const http::Response response =
        Must(client_.Do(Context().WithTimeout(std::chrono::seconds(15)), Head(method, path, bearer),
                        AsBytes(body), true));
    return {response.status, std::string(AsText(Must(response.ReadBody(1 << 20))))};
  }

  std::string Register(std::string_view realm,
                       std::string_view addresses = R"(["192.0.2.1:443"])") {
    const Answer answer =
        Ask("POST", fmt::format("/v1/{}", realm), fmt::format(R"({{"addresses": {}}})", addresses));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Must(ParseJson(answer.body))["session_id"].AsString();
  }

  static std::string Error(int status, std::string_view code, std::string_view message) {
    return fmt::format("{} {{\"error\":\"{}\",\"message\":\"{}\"}}\n", status, code, message);
  }
  static std::string Text(const Answer& answer) {
    return fmt::format("{} {}", answer.status, answer.body);
  }

  const EchoInbound inbound_;
  http::Client client_;
};

TEST_F(Realm, RegistersAndRefusesWithTheReason) {
  const std::string token = Register("home");
  EXPECT_EQ(token.size(), 32u);
  const std::string ok = R"({"addresses":["192.0.2.1:443"]})";
  const struct {
    std::string method, path, body, bearer, expected;
  } cases[] = {
      {"POST", "/v1/home", ok, "Bearer realm-token",
       Error(409, "realm_taken", "realm already registered")},
      {"POST", "/v1/x", ok, "bearer realm-token",
       Error(401, "invalid_token", "invalid realm token")},
      {"POST", "/v1/x", "", "Bearer realm-token", Error(400, "bad_request", "invalid json")},
      {"POST", "/v1/x", R"({"addresses": "x"})", "Bearer realm-token",
       Error(400, "bad_request", "invalid json")},
      {"POST", "/v1/x", R"({"addresses": [")" + std::string(4100, '1') + R"("]})",
       "Bearer realm-token", Error(400, "bad_request", "invalid json")},
      {"POST", "/v1/x", R"({"ADDRESSES": ["a.example.com:1"]})", "Bearer realm-token",
       Error(400, "bad_request", "invalid address: a.example.com:1")},
      {"POST", "/v1/x", R"({"addresses": ["192.0.2.1"]})", "Bearer realm-token",
       Error(400, "bad_request", "invalid address: 192.0.2.1")},
      {"POST", "/v1/x",
       R"({"addresses": ["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4","1.1.1.1:5","1.1.1.1:6","1.1.1.1:7","1.1.1.1:8","1.1.1.1:9"]})",
       "Bearer realm-token", Error(400, "bad_request", "too many addresses (max 8)")},
      {"POST", "/v1/_x", ok, "", Error(400, "bad_request", "invalid realm name")},
      {"POST", "/v1/" + std::string(65, 'a'), ok, "",
       Error(400, "bad_request", "invalid realm name")},
      {"GET", "/v1/home", "", "", Error(405, "bad_request", "method not allowed")},
      {"GET", "/v2/x", "", "", Error(404, "not_found", "unknown path")},
      {"DELETE", "/v1/home", "", "Bearer " + std::string(32, '0'),
       Error(401, "invalid_token", "invalid session token")},
      {"POST", "/v1/home/connects/xyz", ok, "",
       Error(400, "bad_request", "nonce must be 32 hex characters")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(Ask(c.method, c.path, c.body, c.bearer)), c.expected) << c.method << c.path;
  }
  EXPECT_EQ(Register(std::string(64, 'a')).size(), 32u);
  // Two per address: the third from loopback is refused, until one goes.
  EXPECT_EQ(Text(Ask("POST", "/v1/third", ok)),
            Error(429, "ip_limit_reached", "per-ip realm limit reached"));
  EXPECT_EQ(Ask("DELETE", "/v1/home", "", "Bearer " + token).status, 204);
  EXPECT_EQ(Register("third", R"(["[::1]:443"])").size(), 32u);
}

TEST_F(Realm, HeartbeatsKeepAndReplaceTheAddresses) {
  const std::string bearer = "Bearer " + Register("home");
  EXPECT_EQ(Text(Ask("POST", "/v1/home/heartbeat", "", bearer)), "200 {\"ttl\":60}\n");
  EXPECT_EQ(Text(Ask("POST", "/v1/home/heartbeat", R"({"addresses": []})", bearer)),
            Error(400, "bad_request", "at least one address required"));
  EXPECT_EQ(
      Ask("POST", "/v1/home/heartbeat", R"({"addresses": ["198.51.100.7:9"]})", bearer).status,
      200);
  EXPECT_EQ(Text(Ask("POST", "/v1/other/heartbeat", "", bearer)),
            Error(401, "invalid_token", "invalid session token"));
}

TEST_F(Realm, AConnectMeetsTheOwnerThroughItsEvents) {
  const std::string bearer = "Bearer " + Register("home");
  // The owner reads its events and answers the punch with fresh addresses.
  std::thread owner([&] {
    const Context ctx = Context().WithTimeout(std::chrono::seconds(15));
    const http::CallPtr call =
        Must(client_.Open(ctx, Head("GET", "/v1/home/events", bearer), false));
    const http::ResponseHead head = Must(call->ReadResponse());
    EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
    std::string seen;
    char buffer[4096];
    while (seen.find("\n\n") == std::string::npos) {
      seen += AsText(ByteView(
          reinterpret_cast<uint8_t*>(buffer),
          Must(call->Read(MutableBytes(reinterpret_cast<uint8_t*>(buffer), sizeof buffer)))));
    }
    EXPECT_EQ(seen, "event: punch\ndata: {\"addresses\":[\"203.0.113.5:1000\"],\"nonce\":\"" +
                        kNonce + "\",\"obfs\":\"" + kObfs + "\"}\n\n");
    EXPECT_EQ(
        Ask("POST", "/v1/home/connects/" + kNonce, R"({"addresses": ["198.51.100.9:443"]})", bearer)
            .status,
        204);
  });
  const Answer met = Ask("POST", "/v1/home/connect",
                         R"({"addresses": ["203.0.113.5:1000"], "nonce": ")" + kNonce +
                             R"(", "obfs": ")" + kObfs + R"("})");
  owner.join();
  EXPECT_EQ(Text(met), "200 {\"addresses\":[\"198.51.100.9:443\"],\"nonce\":\"" + kNonce +
                           "\",\"obfs\":\"" + kObfs + "\"}\n");
  // That attempt is over; a late answer finds none.
  EXPECT_EQ(Text(Ask("POST", "/v1/home/connects/" + kNonce, R"({"addresses": ["198.51.100.9:1"]})",
                     bearer)),
            Error(404, "attempt_not_found", "no pending attempt for nonce"));
  const std::string connect = R"({"addresses": ["203.0.113.5:1"], "nonce": ")";
  EXPECT_EQ(Text(Ask("POST", "/v1/home/connect",
                     connect + std::string(31, 'a') + R"(", "obfs": ")" + kObfs + "\"}")),
            Error(400, "bad_request", "nonce must be 32 hex characters"));
  EXPECT_EQ(Text(Ask("POST", "/v1/home/connect",
                     connect + kNonce + R"(", "obfs": ")" + std::string(63, 'A') + "g\"}")),
            Error(400, "bad_request", "obfs must be valid hex"));
  EXPECT_EQ(
      Text(Ask("POST", "/v1/none/connect", connect + kNonce + R"(", "obfs": ")" + kObfs + "\"}")),
      Error(404, "realm_not_found", "realm not registered"));
}

TEST_F(Realm, AnEventStreamItsOwnerLeftTakesNoMoreEvents) {
  const std::string token = Register("home");
  // The owner's event streams over plain sockets, each request ending as `rest` says: what
  // arrives, up to `until` or for 3 s.
  const auto open = [&](std::string_view rest = "\r\n") {
    const StreamPtr stream =
        Must(ConnectTcp(Context().WithTimeout(std::chrono::seconds(5)), Loopback(inbound_.port())));
    EXPECT_OK(stream->Write(AsBytes(
        fmt::format("GET /v1/home/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n{}",
                    token, rest))));
    return stream;
  };
  const auto read = [](Stream& stream, std::string_view until) {
    stream.SetReadDeadline(After(std::chrono::seconds(3)));
    std::string seen;
    uint8_t buffer[1024];
    while (seen.find(until) == std::string::npos) {
      const Result<size_t> count = stream.Read(buffer);
      if (!count) break;
      seen += AsText(ByteView(buffer, *count));
    }
    return seen;
  };
  // A body, which an events request has no use for, is read through before the stream opens, so
  // that the owner's leaving is seen also when it left in the middle of one.
  const struct {
    std::string_view rest;
    bool answered;
  } kLeavings[] = {
      {"\r\n", true},
      {"Content-Length: 5\r\n\r\nhello", true},
      {"Content-Length: 5\r\n\r\nhe", false},
  };
  for (const auto& leaving : kLeavings) {
    SCOPED_TRACE(leaving.rest);
    const StreamPtr left = open(leaving.rest);
    if (leaving.answered) {
      EXPECT_THAT(read(*left, "\r\n\r\n"), testing::StartsWith("HTTP/1.1 200"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The acknowledgement waits for the stream the owner opens next.
    EXPECT_EQ(Ask("POST", "/v1/home/heartbeat", "", "Bearer " + token).status, 200);
    const StreamPtr next = open();
    EXPECT_THAT(read(*next, "ttl"), testing::HasSubstr("event: heartbeat_ack\ndata: {\"ttl\":60"));
    next->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

TEST_F(Realm, DeregisteringEndsTheConnectsThatWait) {
  const std::string bearer = "Bearer " + Register("home");
  std::thread owner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Ask("DELETE", "/v1/home", "", bearer).status, 204);
  });
  const TimePoint start = Now();
  const Answer ended = Ask("POST", "/v1/home/connect",
                           R"({"addresses": ["203.0.113.5:1"], "nonce": ")" + std::string(32, 'C') +
                               R"(", "obfs": ")" + kObfs + R"("})");
  owner.join();
  EXPECT_EQ(Text(ended), Error(404, "realm_not_found", "realm not registered"));
  EXPECT_LT(Now() - start, std::chrono::seconds(5));
}

TEST(RealmClose, EndsTheSessionsAndTheirWaits) {
  auto inbound = std::make_unique<EchoInbound>("type: hysteria2-realm, token: t");
  const uint16_t port = inbound->port();
  http::Client client({.dial = [port](const Context& ctx, const NetAddr&) {
    return ConnectTcp(ctx, Loopback(port));
  }});
  http::RequestHead head;
  head.method = "POST";
  head.target = "/v1/home";
  head.host = fmt::format("127.0.0.1:{}", port);
  head.scheme = "http";
  head.headers.Set("Authorization", "Bearer t");
  const Context ctx = Context().WithTimeout(std::chrono::seconds(15));
  ASSERT_EQ(Must(client.Do(ctx, head, AsBytes(R"({"addresses":["192.0.2.1:1"]})"))).status, 200);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    inbound.reset();
  });
  head.target = "/v1/home/connect";
  const TimePoint start = Now();
  const auto waited = client.Do(ctx, head,
                                AsBytes(R"({"addresses":["192.0.2.1:1"],"nonce":")" + kNonce +
                                        R"(","obfs":")" + kObfs + R"("})"));
  closer.join();
  // Its answer never comes: the connection ends with the service, well before the 10 s are up.
  EXPECT_FALSE(waited && waited->status == 200);
  EXPECT_LT(Now() - start, std::chrono::seconds(5));
}

// A stranger who asks again and again for what is not there and reads none of the refusals is let
// go once one has waited to be written as long as the server gives a request's head: he would
// hold the connection and its task for good.
TEST(RealmRefusals, LetGoOfAStrangerWhoReadsNone) {
  const http::Handler handler =
      realm::NewHandler(std::make_shared<realm::Store>(realm::StoreOptions{.token = "t"}));
  EXPECT_TRUE(LetsGoOfAPeerThatReadsNothing(
      [&](StreamPtr conn) { http::ServeConn({}, std::move(conn), handler); },
      "GET /elsewhere HTTP/1.1\r\nHost: a\r\n\r\n", 200, 45s));
}

TEST(RealmSettings, AreRefusedWithTheReason) {
  EXPECT_THAT(EchoInbound::Refusal("type: hysteria2-realm, token: t, realm-name-pattern: '('"),
              testing::StartsWith("invalid realm name pattern \"(\": "));
  EXPECT_EQ(EchoInbound::Refusal("type: hysteria2-realm, token: t, certificate: a.pem"),
            "certificate and private-key must be given together");
  const LocalCertificate tls;
  EXPECT_EQ(EchoInbound::Refusal("type: hysteria2-realm, token: t, client-auth-cert: " +
                                 Quote(tls.authority.pem())),
            "client-auth requires certificate");
}

class EmptyToken : public Realm {
 protected:
  EmptyToken() : Realm("token: ''") {}
};

TEST_F(EmptyToken, RefusesEveryRegistration) {
  EXPECT_EQ(Text(Ask("POST", "/v1/home", R"({"addresses":["192.0.2.1:443"]})", "Bearer ")),
            Error(401, "invalid_token", "invalid realm token"));
}

}  // namespace
}  // namespace kestrune::test
