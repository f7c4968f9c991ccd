#include "core/Corvane/transport/sudoku/kip.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/request_disguise.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

TEST(TunnelAuth, SignsModeMethodPathAndTime) {
  const TunnelAuth auth = *TunnelAuth::New(" key ");
  const uint64_t now = 1'700'000'000;
  const std::string token = auth.Token("stream", "get", "/stream", now);
  EXPECT_EQ(token.size(), 32);
  EXPECT_TRUE(auth.Verify(token, "stream", "GET", "/stream", now + 60));
  EXPECT_TRUE(auth.Verify(token, "stream", "GET", "/stream", now - 60));
  EXPECT_FALSE(auth.Verify(token, "stream", "GET", "/stream", now + 61));
  EXPECT_TRUE(auth.Verify("bearer " + token, "stream", "GET", "/stream", now));
  EXPECT_FALSE(auth.Verify("Bearer", "stream", "GET", "/stream", now));
  EXPECT_FALSE(auth.Verify(token + "A", "stream", "GET", "/stream", now));
  EXPECT_FALSE(auth.Verify(token, "poll", "GET", "/stream", now));
  EXPECT_FALSE(auth.Verify(token, "stream", "POST", "/stream", now));
  EXPECT_FALSE(auth.Verify(token, "stream", "GET", "/api/v1/upload", now));
  // Times as far from now as a token can carry, in either direction.
  for (const uint64_t far : {uint64_t{1} << 63, (uint64_t{1} << 63) - 1, ~uint64_t{0}}) {
    EXPECT_FALSE(
        auth.Verify(auth.Token("stream", "GET", "/stream", far), "stream", "GET", "/stream", now))
        << far;
  }
  EXPECT_FALSE(TunnelAuth::New("  "));
}

TEST(TunnelWire, ParsesTheAnswerThatOpensASession) {
  const auto parsed = [](std::string_view body) {
    const Result<Authorized> authorized = ParseAuthorizeResponse(body);
    return authorized ? authorized->token + "|" + std::string(AsText(authorized->early))
                      : ErrorText(authorized);
  };
  EXPECT_EQ(parsed(AuthorizeBody("abc-_9", AsBytes("hello"))), "abc-_9|hello");
  EXPECT_EQ(parsed("token=abc.def\ned="), "abc|");
  EXPECT_EQ(parsed("token="), "empty token");
  EXPECT_EQ(parsed("nothing"), "missing token");
  EXPECT_TRUE(parsed("token=a\ned=!!").starts_with("decode early authorize payload failed"));
  EXPECT_EQ(StatusAnswer(404, "not found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
  EXPECT_EQ(NormalizePathRoot(" //abc// "), "/abc");
  EXPECT_EQ(NormalizePathRoot("a.b"), "");
  EXPECT_EQ(JoinPathRoot("/abc", "ws"), "/abc/ws");
  EXPECT_EQ(StripPathRoot("/abc", "/abc/ws"), "/ws");
  EXPECT_FALSE(StripPathRoot("/abc", "/abcd/ws"));
  EXPECT_FALSE(StripPathRoot("/abc", "/abc"));
}

TEST(RequestDisguise, WritesOneHeaderThatTheServerDrops) {
  for (int i = 0; i < 20; ++i) {
    const auto wire = std::make_shared<ScriptedStream>();
    ASSERT_OK(WriteRandomRequestHeader(*wire, "example.com:443", "api"));
    Bytes sent = wire->written();
    const std::string_view text = AsText(sent);
    EXPECT_TRUE(text.ends_with("\r\n\r\n"));
    EXPECT_NE(text.find(" /api/"), std::string_view::npos);
    EXPECT_TRUE(LooksLikeHTTPRequestStart(ByteView(sent).first(4)));
    sent.insert(sent.end(), {'r', 'e', 's', 't'});
    BufferedConn reader(std::make_shared<ScriptedStream>(sent));
    Bytes consumed;
    ASSERT_OK(ConsumeHeader(reader, consumed));
    EXPECT_EQ(consumed.size(), text.size());
    EXPECT_EQ(AsText(Must(ReadBytes(reader, 4))), "rest");
  }
  BufferedConn garbage(std::make_shared<ScriptedStream>(AsBytes("CONNECT x\r\n\r\n")));
  Bytes consumed;
  EXPECT_EQ(ErrorText(ConsumeHeader(garbage, consumed)), "invalid method or garbage: CONNECT x");
  EXPECT_EQ(AsText(consumed), "CONNECT x\r\n");
  EXPECT_FALSE(LooksLikeHTTPRequestStart(AsBytes("get ")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(AsBytes("GET")));
}

// One request to the server and what it answers, or how it hands the connection on.
struct Exchange {
  std::string answer;
  Handled handled;
};

Exchange Ask(TunnelServer& server, std::string_view request) {
  const auto wire = std::make_shared<ScriptedStream>(AsBytes(request));
  Exchange exchange{"", Must(server.HandleConn(wire))};
  exchange.answer = std::string(AsText(wire->written()));
  return exchange;
}

std::string StatusLine(const Exchange& exchange) {
  return exchange.answer.substr(0, std::min<size_t>(exchange.answer.find("\r\n"), 40));
}

TEST(TunnelServer, HandsBackWhatIsNoTunnelRequest) {
  const auto server = TunnelServer::New({.mode = "stream", .key = "k"});
  for (const std::string_view start : {"SSH-2.0-x\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"}) {
    const Exchange exchange = Ask(*server, start);
    ASSERT_EQ(exchange.handled.result, HandleResult::kPassThrough);
    EXPECT_FALSE(exchange.handled.rejected);
    EXPECT_EQ(AsText(Must(ReadAll(*exchange.handled.conn, 1000))), start);
  }
  const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
  EXPECT_EQ(AsText(Must(ReadAll(*Ask(*server, huge).handled.conn, 10000))), huge);
}

// It ends with a session open, whose reaper ends with the server a moment later: it is waited for
// here, so that no test after this one counts it among its own tasks.
TEST(TunnelServer, RefusesWhatItDoesNotServe) {
  const LeakCheck leaks;
  const auto server = TunnelServer::New({.mode = "stream", .path_root = "r", .key = "k"});
  const TunnelAuth auth = *TunnelAuth::New("k");
  const auto request = [&](std::string_view mode, std::string_view method, std::string_view path,
                           std::string_view sign_path, std::string_view query = "") {
    return fmt::format("{} {}?auth={}{} HTTP/1.1\r\nHost: a\r\nX-Sudoku-Tunnel: {}\r\n\r\n", method,
                       path, auth.Token(mode, method, sign_path, UnixSeconds()), query, mode);
  };
  EXPECT_EQ(StatusLine(Ask(*server, request("poll", "GET", "/r/session", "/session"))),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Ask(*server, request("stream", "GET", "/session", "/session"))),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Ask(*server, request("stream", "POST", "/r/session", "/stream"))),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Ask(*server, request("stream", "GET", "/r/stream", "/stream", "&token=x"))),
            "HTTP/1.1 403 Forbidden");

  const Exchange opened = Ask(*server, request("stream", "GET", "/r/session", "/session"));
  ASSERT_EQ(opened.handled.result, HandleResult::kTunnel);
  const std::string token =
      Must(ParseAuthorizeResponse(opened.answer.substr(opened.answer.find("\r\n\r\n") + 4))).token;
  const auto push = [&](std::string_view body) {
    return fmt::format(
        "POST /r/api/v1/upload?token={}&auth={} HTTP/1.1\r\nHost: a\r\n"
        "X-Sudoku-Tunnel: stream\r\nContent-Length: {}\r\n\r\n{}",
        token, auth.Token("stream", "POST", "/api/v1/upload", UnixSeconds()), body.size(), body);
  };
  // The session's pipe holds nothing: a push is answered once the tunnel end has read it.
  TaskGroup reader;
  Result<Bytes> uplink = Fail(kErrEof);
  reader.Spawn([&] { uplink = ReadBytes(*opened.handled.conn, 5); });
  EXPECT_EQ(StatusLine(Ask(*server, push("hello"))), "HTTP/1.1 200 OK");
  reader.Wait();
  EXPECT_EQ(AsText(Must(uplink)), "hello");
  EXPECT_EQ(StatusLine(Ask(*server, push(std::string((1 << 20) + 1, 'x')))),
            "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(server->SessionCount(), 1);
}

// A session of the stream mode, or of `mode`, opened, and the token that names it.
std::pair<Exchange, std::string> OpenStreamSession(TunnelServer& server, const TunnelAuth& auth,
                                                   std::string_view mode = "stream") {
  Exchange opened =
      Ask(server, fmt::format("GET /session?auth={} HTTP/1.1\r\nX-Sudoku-Tunnel: {}\r\n\r\n",
                              auth.Token(mode, "GET", "/session", UnixSeconds()), mode));
  const Result<Authorized> answer =
      ParseAuthorizeResponse(opened.answer.substr(opened.answer.find("\r\n\r\n") + 4));
  return {std::move(opened), answer ? answer->token : ""};
}

// Has the server serve `conn` on a task of `tasks`, and gives whether it let go of it within 3 s.
bool LetsGoInTime(TaskGroup& tasks, const std::shared_ptr<TunnelServer>& server, StreamPtr conn) {
  const auto done = std::make_shared<Event>();
  tasks.Spawn([server, conn = std::move(conn), done] {
    (void)server->HandleConn(conn);
    done->Set();
  });
  return bool(done->Wait(Context().WithTimeout(3s)));
}

// The tasks that tunnel servers run, counted apart from the rest: an earlier test's tasks may still
// be ending.
size_t TunnelServerTasks() {
  size_t count = 0;
  for (const TaskSite& site : TaskSites()) {
    if (site.file.ends_with("tunnel_server.cpp")) count += site.count;
  }
  return count;
}

// A session that has ended leaves nothing behind, though its time to live has far to run.
TEST(TunnelServer, LetsGoOfASessionAsSoonAsItIsClosed) {
  // An earlier test's server, gone, has cancelled its own.
  ASSERT_TRUE(WaitFor([] { return TunnelServerTasks() == 0; }, 5s));
  const auto server = TunnelServer::New({.mode = "stream", .key = "k"});
  const TunnelAuth auth = *TunnelAuth::New("k");
  const auto [opened, token] = OpenStreamSession(*server, auth);
  ASSERT_EQ(opened.handled.result, HandleResult::kTunnel);
  EXPECT_GT(TunnelServerTasks(), 0u);
  const Exchange closed =
      Ask(*server,
          fmt::format("POST {}?token={}&close=1&auth={} HTTP/1.1\r\nX-Sudoku-Tunnel: "
                      "stream\r\nContent-Length: 0\r\n\r\n",
                      kPushPath, token, auth.Token("stream", "POST", kPushPath, UnixSeconds())));
  EXPECT_EQ(StatusLine(closed), "HTTP/1.1 200 OK");
  EXPECT_EQ(server->SessionCount(), 0);
  EXPECT_TRUE(WaitFor([] { return TunnelServerTasks() == 0; }, 5s));
}

// A push whose body stops coming is answered and let go, and the session stays.
TEST(TunnelServer, GivesUpOnAPushWhoseBodyNeverComes) {
  const auto server = TunnelServer::New({.mode = "stream", .key = "k", .push_timeout = 100ms});
  const TunnelAuth auth = *TunnelAuth::New("k");
  const auto [opened, token] = OpenStreamSession(*server, auth);
  ASSERT_EQ(opened.handled.result, HandleResult::kTunnel);
  auto [near, far] = Pipe(4096);
  ASSERT_OK(far->Write(AsBytes(
      fmt::format("POST {}?token={}&auth={} HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: "
                  "5\r\n\r\nhe",
                  kPushPath, token, auth.Token("stream", "POST", kPushPath, UnixSeconds())))));
  TaskGroup handler;
  const bool gave_up = LetsGoInTime(handler, server, near);
  if (gave_up) {
    const std::string answer(AsText(Must(ReadAll(*far, 1000))));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
  far->Close();
  handler.Wait();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(server->SessionCount(), 1);
  opened.handled.conn->Close();
}

// A poll pull whose client stops reading is given up, with its session, as a push that does not
// go into the session is.
TEST(TunnelServer, GivesUpOnAPollPullThatTheClientStopsReading) {
  const auto server = TunnelServer::New({.mode = "poll", .key = "k", .write_timeout = 100ms});
  const TunnelAuth auth = *TunnelAuth::New("k");
  const auto [opened, token] = OpenStreamSession(*server, auth, "poll");
  ASSERT_EQ(opened.handled.result, HandleResult::kTunnel);
  auto [near, far] = Pipe(4096);
  ASSERT_OK(far->Write(
      AsBytes(fmt::format("GET {}?token={}&auth={} HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n",
                          kPullPath, token, auth.Token("poll", "GET", kPullPath, UnixSeconds())))));
  TaskGroup tasks;
  tasks.Spawn([conn = opened.handled.conn] { (void)conn->Write(PatternBytes(1 << 20)); });
  const bool gave_up = LetsGoInTime(tasks, server, near);
  far->Close();
  opened.handled.conn->Close();
  tasks.Wait();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(server->SessionCount(), 0);
}

// The answer ends with its last chunk, unless the stream broke: then the client finds it cut.
TEST(TunnelServer, CarriesAStreamInOneRequestAndItsAnswer) {
  const auto server = TunnelServer::New({.mode = "stream", .key = "k"});
  const TunnelAuth auth = *TunnelAuth::New("k");
  for (const bool broke : {false, true}) {
    SCOPED_TRACE(broke);
    const auto wire = std::make_shared<ScriptedStream>(
        AsBytes(fmt::format("POST /v2/events?auth={} HTTP/1.1\r\nTransfer-Encoding: "
                            "chunked\r\n\r\n4\r\nping\r\n0\r\n\r\n",
                            auth.Token("stream", "POST", "/v2/events", UnixSeconds()))));
    const Handled handled = Must(server->HandleConn(wire));
    ASSERT_EQ(handled.result, HandleResult::kTunnel);
    EXPECT_EQ(AsText(Must(ReadAll(*handled.conn, 100))), "ping");
    ASSERT_OK(handled.conn->Write(AsBytes("pong")));
    broke ? handled.conn->Abort() : handled.conn->Close();
    const std::string_view answer = AsText(wire->written());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(answer.ends_with(broke ? "\r\n\r\n4\r\npong" : "\r\n\r\n4\r\npong\r\n0\r\n\r\n"))
        << answer;
    EXPECT_TRUE(wire->closed());
  }
}

// A pull's answer carries the session's writes as chunks, as they come, until the downlink ends;
// one with nothing to carry ends a while later, and the session stays.
TEST(TunnelServer, AnswersAStreamPullWithTheSessionsWrites) {
  const auto server = TunnelServer::New({.mode = "stream", .key = "k", .pull_timeout = 50ms});
  const TunnelAuth auth = *TunnelAuth::New("k");
  const auto [opened, token] = OpenStreamSession(*server, auth);
  ASSERT_EQ(opened.handled.result, HandleResult::kTunnel);
  const auto pull = [&] {
    const std::string answer =
        Ask(*server,
            fmt::format("GET {}?token={}&auth={} HTTP/1.1\r\n"
                        "X-Sudoku-Tunnel: stream\r\n\r\n",
                        kPullPath, token, auth.Token("stream", "GET", kPullPath, UnixSeconds())))
            .answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(pull(), "0\r\n\r\n");
  EXPECT_EQ(server->SessionCount(), 1);

  TaskGroup writer;
  writer.Spawn([conn = opened.handled.conn] {
    EXPECT_OK(conn->Write(AsBytes("ping")));
    EXPECT_OK(conn->Write({}));
    EXPECT_OK(WriteParts(*conn, {AsBytes("po"), AsBytes("ng")}));
    EXPECT_OK(conn->CloseWrite());
  });
  EXPECT_EQ(pull(), fmt::format("4\r\nping\r\n4\r\npong\r\n0\r\n{}: 1\r\n\r\n", kStreamEofTrailer));
  opened.handled.conn->Close();
}

// A session that the client closes before it has ended its uplink, or whose server side breaks off,
// broke: the server's side reads a reset rather than the end, and the client's pull ends without
// the downlink's end, where one that ended in order says so.
TEST(TunnelServer, TellsASessionThatBrokeFromOneThatEnded) {
  const TunnelAuth auth = *TunnelAuth::New("k");
  const auto control = [&](TunnelServer& server, const std::string& token, std::string_view query) {
    return StatusLine(
        Ask(server, fmt::format("POST {}?token={}&{}&auth={} HTTP/1.1\r\nX-Sudoku-Tunnel: "
                                "stream\r\nContent-Length: 0\r\n\r\n",
                                kPushPath, token, query,
                                auth.Token("stream", "POST", kPushPath, UnixSeconds()))));
  };
  for (const Ending how : {Ending::kClose, Ending::kAbort}) {
    SCOPED_TRACE(int(how));
    const auto server = TunnelServer::New({.mode = "stream", .key = "k", .pull_timeout = 50ms});
    const auto [opened, token] = OpenStreamSession(*server, auth);
    ASSERT_EQ(opened.handled.result, HandleResult::kTunnel);
    if (how == Ending::kClose) {
      EXPECT_EQ(control(*server, token, "fin=1"), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(control(*server, token, "close=1"), "HTTP/1.1 200 OK");
    EXPECT_OK(CheckReadEnd(*opened.handled.conn, how));
    opened.handled.conn->Close();
  }
  for (const Ending how : {Ending::kClose, Ending::kAbort}) {
    SCOPED_TRACE(int(how));
    const auto server = TunnelServer::New({.mode = "stream", .key = "k", .pull_timeout = 5s});
    const auto [opened, token] = OpenStreamSession(*server, auth);
    ASSERT_EQ(opened.handled.result, HandleResult::kTunnel);
    how == Ending::kAbort ? opened.handled.conn->Abort() : opened.handled.conn->Close();
    const std::string answer =
        Ask(*server,
            fmt::format("GET {}?token={}&auth={} HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n",
                        kPullPath, token, auth.Token("stream", "GET", kPullPath, UnixSeconds())))
            .answer;
    EXPECT_EQ(
        answer.substr(answer.find("\r\n\r\n") + 4),
        how == Ending::kAbort ? "0\r\n\r\n" : fmt::format("0\r\n{}: 1\r\n\r\n", kStreamEofTrailer));
  }
}

// Closing while a write waits on a client that never reads: the answer's last chunk, which waits
// for the writer's turn, gives up after a while with that write, and the connection closes.
TEST(TunnelServer, ClosesAStreamInOneRequestWhileAWriteWaitsOnAClientThatNeverReads) {
  const auto server = TunnelServer::New({.mode = "stream", .key = "k"});
  const TunnelAuth auth = *TunnelAuth::New("k");
  auto [near, far] = Pipe(4096);
  ASSERT_OK(far->Write(
      AsBytes(fmt::format("POST /v2/events?auth={} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                          auth.Token("stream", "POST", "/v2/events", UnixSeconds())))));
  const Handled handled = Must(server->HandleConn(near));
  ASSERT_EQ(handled.result, HandleResult::kTunnel);
  const ClosedDuringWrite closed =
      CloseDuringWrite(*handled.conn, [&] { return handled.conn->Write(PatternBytes(100'000)); });
  EXPECT_LT(closed.close_took, 3s);
  EXPECT_FALSE(closed.written);
}

TEST(TunnelServer, HandsARefusedRequestBackWholeWhenAFallbackWaits) {
  const auto server =
      TunnelServer::New({.mode = "stream",
                         .key = "k",
                         .pass_through_on_reject = true,
                         .prepare_early = [](ByteView) -> Result<PreparedEarlyHandshake> {
                           return Fail("replay detected");
                         }});
  const TunnelAuth auth = *TunnelAuth::New("k");
  const std::string early =
      fmt::format("GET /session?ed=aGk&auth={} HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n",
                  auth.Token("stream", "GET", "/session", UnixSeconds()));
  const std::string wrong = "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  for (const std::string& request : {early, wrong}) {
    const Exchange exchange = Ask(*server, request);
    EXPECT_EQ(exchange.answer, "");
    ASSERT_EQ(exchange.handled.result, HandleResult::kPassThrough);
    EXPECT_TRUE(exchange.handled.rejected);
    EXPECT_EQ(AsText(Must(ReadAll(*exchange.handled.conn, 1000))), request);
  }
}

// A tunnel's server that opens every session and answers every push and control with 200, and
// leaves each pull of the downlink, with how many came before it, to `pull`.
std::unique_ptr<HttpServer> PullServer(std::function<void(http::Exchange&, int)> pull) {
  return std::make_unique<HttpServer>(
      [pull = std::move(pull),
       pulls = std::make_shared<std::atomic<int>>(0)](http::Exchange& exchange) {
        const std::string& target = exchange.request().target;
        const std::string_view path = std::string_view(target).substr(0, target.find('?'));
        (void)ReadAll(exchange, 1 << 20);
        if (path == kPullPath) return pull(exchange, (*pulls)++);
        (void)exchange.Respond({}, path == kSessionPath ? AuthorizeBody("t", {}) : "");
      });
}

// A stream tunnel through `server`, and the client that keeps it.
std::pair<std::shared_ptr<TunnelClient>, StreamPtr> DialStreamTunnel(
    const HttpServer& server, TunnelDialOptions options = {}) {
  options.mode = "stream";
  options.dial = [](const Context& ctx, const NetAddr& to) {
    return ConnectTcp(ctx, to.endpoint());
  };
  const auto client =
      Must(TunnelClient::New(fmt::format("127.0.0.1:{}", server.port()), std::move(options)));
  return {client, Must(client->Dial(Context().WithTimeout(kPatience)))};
}

// A session over a tunnel counts its peer's patience from what the connection beneath the push
// under way takes of it: a stream opened behind an upload through a slow path is waited for while
// the path drains, and the session ends once it takes nothing. Each push has a connection of its
// own, and every one of them follows the path of the first.
TEST(TunnelClient, ASessionOverItWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  const auto tunnels = TunnelServer::New({.mode = "stream", .key = "k"});
  TcpServer server([&](const StreamPtr& conn) {
    const Result<Handled> handled = tunnels->HandleConn(conn);
    if (handled && handled->result == HandleResult::kTunnel) {
      ReadEveryStream(*mux::NewYamuxServer(handled->conn));
    }
  });
  // The close of the session may still dial once the test is over, and each connection follows
  // the first: the dial and every connection it gave keep these.
  struct Dialled {
    std::mutex mutex;
    std::shared_ptr<SlowUplink> path;
    std::vector<std::shared_ptr<SlowUplink>> uplinks;
  };
  const auto dialled = std::make_shared<Dialled>();
  TunnelDialOptions options{.mode = "stream", .auth_key = "k"};
  options.dial = [dialled](const Context& ctx, const NetAddr& to) -> Result<StreamPtr> {
    auto uplink = std::make_shared<SlowUplink>(TRY(ConnectTcp(ctx, to.endpoint())), 4 << 10);
    const std::lock_guard lock(dialled->mutex);
    if (dialled->path == nullptr) {
      dialled->path = uplink;
    } else {
      uplink->Follow(*dialled->path);
    }
    dialled->uplinks.push_back(uplink);
    return StreamPtr(dialled, uplink.get());
  };
  const auto client =
      Must(TunnelClient::New(fmt::format("127.0.0.1:{}", server.port()), std::move(options)));
  const mux::SessionPtr session =
      mux::NewYamuxClient(Must(client->Dial(Context().WithTimeout(kPatience))));
  const StreamPtr upload = Must(session->OpenStream());
  ASSERT_OK(upload->Write(AsBytes("hi")));
  ExpectPatienceThroughASlowUpload(session, *dialled->path, upload);
  const std::lock_guard lock(dialled->mutex);
  for (const auto& uplink : dialled->uplinks) uplink->Close();
}

// A tunnel that broke rather than ended, as a relay's does whose other side was reset, reaches the
// other end as broken either way round: the server's side reads a reset, and the client a failure,
// where a tunnel that is closed ends as it always has.
TEST(TunnelClient, PassesAnAbortToTheOtherEnd) {
  for (const bool from_client : {true, false}) {
    for (const Ending how : {Ending::kClose, Ending::kAbort}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, int(how)));
      const auto tunnels = TunnelServer::New({.mode = "stream", .key = "k"});
      std::mutex mutex;
      StreamPtr served;
      Event opened;
      TcpServer server([&](const StreamPtr& conn) {
        const Result<Handled> handled = tunnels->HandleConn(conn);
        if (!handled || handled->result != HandleResult::kTunnel) return;
        const std::lock_guard lock(mutex);
        served = handled->conn;
        opened.Set();
      });
      TunnelDialOptions options{.mode = "stream", .auth_key = "k"};
      options.dial = [](const Context& ctx, const NetAddr& to) {
        return ConnectTcp(ctx, to.endpoint());
      };
      const auto client =
          Must(TunnelClient::New(fmt::format("127.0.0.1:{}", server.port()), std::move(options)));
      const StreamPtr tunnel = Must(client->Dial(Context().WithTimeout(kPatience)));
      ASSERT_OK(opened.Wait(Context().WithTimeout(kPatience)));
      const std::lock_guard lock(mutex);
      served->SetReadDeadline(After(kPatience));
      tunnel->SetReadDeadline(After(kPatience));
      if (from_client) {
        EXPECT_OK(CheckEndCrosses(*tunnel, *served, true, how));
        continue;
      }
      ASSERT_OK(served->Write(AsBytes("hi")));
      EXPECT_EQ(Must(ReadText(*tunnel, 2)), "hi");
      how == Ending::kAbort ? served->Abort() : served->Close();
      const Result<uint8_t> end = ReadU8(*tunnel);
      if (how == Ending::kAbort) {
        EXPECT_FALSE(end);
        EXPECT_FALSE(FailedWith(end, kErrEof)) << ErrorText(end);
      } else {
        EXPECT_TRUE(FailedWith(end, kErrEof)) << ErrorText(end);
      }
      tunnel->Close();
    }
  }
}

// A session whose downlink fails gives its reader what came before and then why, never the
// stream's end: a reader who took the failure for an end would pass a cut download on as whole.
TEST(TunnelClient, EndsReadsWithWhyTheSessionFailed) {
  const LeakCheck leaks;
  // The pulls after the first are refused, or cut before their answer until the retries run out,
  // which fails with the connection's end as the cause, or answered as by a server that is busy
  // for good, which the client asks again only as often as it retries a failed request.
  struct Case {
    std::string_view name;
    int status;  // of the later pulls; 0 cuts them
    std::string_view why;
  };
  for (const Case& test : {Case{"refused", 400, "stream pull bad status: 400"},
                           Case{"cut", 0, "stream pull request failed"},
                           Case{"busy", 503, "stream pull bad status: 503"}}) {
    SCOPED_TRACE(test.name);
    std::atomic<int> pulls = 0;
    const auto server = PullServer([&](http::Exchange& exchange, int before) {
      pulls = before + 1;
      if (before > 0 && test.status == 0) {
        if (const Result<StreamPtr> conn = exchange.TakeOver()) (*conn)->Close();
        return;
      }
      http::ResponseHead answer;
      // An answer that ends without the trailer of the stream's end is followed by the next.
      if (before > 0) answer.status = test.status;
      (void)exchange.Respond(answer, before == 0 ? "hello" : "");
    });
    const auto [client, tunnel] = DialStreamTunnel(*server);
    tunnel->SetReadDeadline(After(kPatience));
    EXPECT_EQ(AsText(Must(ReadBytes(*tunnel, 5))), "hello");
    Bytes more(16);
    const Result<size_t> end = tunnel->Read(more);
    ASSERT_FALSE(end);
    EXPECT_THAT(end.error().text(), testing::HasSubstr(test.why));
    // A dozen retries, any of which the HTTP client may send again on a fresh connection.
    EXPECT_LT(pulls, 30);
    tunnel->Close();
  }
}

// Each request that would open a session carries a hello of its own: the one before may have
// reached the server, which would refuse it again as a replay. A busy server is asked again, and
// a stream that can't be had gives way to polls.
TEST(TunnelClient, OffersAHelloOfItsOwnWithEachRequestThatOpensASession) {
  const LeakCheck leaks;
  class Hellos final : public ClientEarlyHandshake {
   public:
    ByteView RequestPayload() const override { return payload_; }
    Status Renew() override {
      payload_ = ToBytes(fmt::format("hello {}", ++renewed_));
      return {};
    }
    Status HandleResponse(ByteView) override { return {}; }
    bool Ready() const override { return false; }
    Result<StreamPtr> WrapConn(StreamPtr) override { return Fail("no early answer"); }

   private:
    Bytes payload_ = ToBytes("hello 0");
    int renewed_ = 0;
  };
  for (const auto& [mode, refusal] : {std::pair("stream", 503), std::pair("auto", 404)}) {
    SCOPED_TRACE(mode);
    std::mutex mutex;
    std::vector<std::string> offered;
    HttpServer server([&](http::Exchange& exchange) {
      const std::string& target = exchange.request().target;
      (void)ReadAll(exchange, 1 << 20);
      if (!target.starts_with(kSessionPath)) return (void)exchange.Respond({}, "");
      const std::lock_guard lock(mutex);
      offered.push_back(target.substr(target.find('?')));
      http::ResponseHead answer;
      if (offered.size() == 1) answer.status = refusal;
      (void)exchange.Respond(answer, offered.size() == 1 ? "" : AuthorizeBody("t", {}));
    });
    const auto client =
        Must(TunnelClient::New(fmt::format("127.0.0.1:{}", server.port()),
                               {.mode = mode, .dial = [](const Context& ctx, const NetAddr& to) {
                                  return ConnectTcp(ctx, to.endpoint());
                                }}));
    Hellos hellos;
    const StreamPtr tunnel = Must(client->Dial(Context().WithTimeout(kPatience), &hellos));
    tunnel->Close();
    const std::lock_guard lock(mutex);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_NE(offered[0], offered[1]);
  }
}

// A pull that the server takes and never answers is given up after a while and asked again, and
// the downlink goes on with the next answer.
TEST(TunnelClient, AsksAgainForAPullWhoseAnswerNeverComes) {
  const LeakCheck leaks;
  const auto server = PullServer([&](http::Exchange& exchange, int before) {
    if (before == 0) return (void)exchange.Respond({}, "hel");
    if (before == 2) return (void)exchange.Respond({}, "lo");
    exchange.EndWithClient();
    (void)Sleep(exchange.context(), kPatience);
  });
  const auto [client, tunnel] = DialStreamTunnel(*server, {.head_timeout = 200ms});
  tunnel->SetReadDeadline(After(kPatience));
  EXPECT_EQ(AsText(Must(ReadBytes(*tunnel, 3))), "hel");
  tunnel->SetReadDeadline(After(5s));
  const Result<Bytes> rest = ReadBytes(*tunnel, 2);
  ASSERT_OK(rest);
  EXPECT_EQ(AsText(*rest), "lo");
  tunnel->Close();
}

// The reader takes the downlink from the pull's answer itself: a read whose deadline passes in the
// middle of an answer loses nothing and leaves the answer to the next read, and Close wakes a read
// that waits in one.
TEST(TunnelClient, ReadsThroughDeadlinesAndCloseInTheMiddleOfAnAnswer) {
  const LeakCheck leaks;
  std::atomic<int> pulls = 0;
  Event go_on;
  const auto server = PullServer([&](http::Exchange& exchange, int before) {
    ++pulls;
    if (before == 0) {
      exchange.EndWithClient();
      if (!exchange.WriteResponse({}) || !exchange.Write(AsBytes("hel"))) return;
      (void)go_on.Wait(exchange.context());
      if (!exchange.Write(AsBytes("lo"))) return;
    }
    (void)Sleep(exchange.context(), kPatience);
  });
  const auto [client, tunnel] = DialStreamTunnel(*server);
  tunnel->SetReadDeadline(After(kPatience));
  EXPECT_EQ(AsText(Must(ReadBytes(*tunnel, 3))), "hel");
  Bytes more(16);
  tunnel->SetReadDeadline(After(50ms));
  const Result<size_t> timed_out = tunnel->Read(more);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().IsTimeout()) << timed_out.error().text();
  tunnel->SetReadDeadline(After(kPatience));
  go_on.Set();
  EXPECT_EQ(AsText(Must(ReadBytes(*tunnel, 2))), "lo");
  EXPECT_EQ(pulls, 1);
  const ClosedDuringWrite closed = CloseDuringWrite(*tunnel, [&]() -> Status {
    TRY(tunnel->Read(more));
    return {};
  });
  EXPECT_LT(closed.close_took, 3s);
  EXPECT_FALSE(closed.written);
}

// A poll answer of many lines, empty ones among them as an idle server sends, is taken in one pass:
// megabytes of line ends cost the reader no more than as much data. Its few calls for each line
// take a dozen milliseconds for these two million lines, forty times as long under the thread
// sanitizer's instrumentation, while a pass over the rest of the read for each line takes seconds
// in either.
constexpr Duration kManyLinesBudget = ComputeBudget(500ms);
TEST(TunnelClient, TakesAPollAnswerOfManyLinesInOnePass) {
  const LeakCheck leaks;
  const auto server = PullServer([&](http::Exchange& exchange, int before) {
    if (before > 0) return (void)Sleep(exchange.context(), kPatience);
    (void)exchange.Respond({}, std::string(2 << 20, '\n') + "aGVsbG8=\n");
  });
  const auto client =
      Must(TunnelClient::New(fmt::format("127.0.0.1:{}", server->port()),
                             {.mode = "poll", .dial = [](const Context& ctx, const NetAddr& to) {
                                return ConnectTcp(ctx, to.endpoint());
                              }}));
  const StreamPtr tunnel = Must(client->Dial(Context().WithTimeout(kPatience)));
  const TimePoint start = Now();
  tunnel->SetReadDeadline(After(kPatience));
  EXPECT_EQ(AsText(Must(ReadBytes(*tunnel, 5))), "hello");
  EXPECT_LT(Now() - start, kManyLinesBudget);
  tunnel->Close();
}

}  // namespace
}  // namespace kestrune::sudoku
