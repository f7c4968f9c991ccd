// The frame of the HTTP control interface: listeners, the secret, CORS, streams and the dashboard.

#include "core/runtime/buffered_conn.h"
#include "core/runtime/socket.h"
#include "core/wire/http/http2_session.h"
#include "platform/files.h"
#include "tests/e2e/control/web_server.h"
#include "tests/support/core/api_client.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// Expected answers have the form that the client helper returns: the status, a space and the body.
// An empty body leaves the bare status, as in "200" or "307", and a request that got no reply
// reads "<no answer>".
constexpr char kHello[] = R"(200 {"hello":"corvane"})";
constexpr char kUnauthorized[] = R"(401 {"message":"Unauthorized"})";
constexpr char kBearer[] = "Authorization: Bearer s3cret";

// Each test gets a fixture of its own and starts its core itself from api_.Settings(), so that it
// can append YAML to those settings. They must name the secret s3cret, which kBearer and the token
// in Watch repeat.
class ApiServer : public testing::Test {
 protected:
  Process Watch(std::string_view path, int messages) const {
    return Process({"/usr/bin/python3", SourcePath("tests/e2e/control/watch.py"),
                    fmt::format("ws://127.0.0.1:{}{}token=s3cret", api_.port(), path),
                    std::to_string(messages)});
  }

  const ApiClient api_;
};

TEST_F(ApiServer, OnlyTheSecretOpensIt) {
  RunningCore core(api_.Settings());
  EXPECT_EQ(api_.Ask("GET /"), kHello);
  // Near misses: no credentials, a secret one letter short, the scheme in lower case, two spaces,
  // no scheme. The URL carries the right token each time, which shows that a query token does not
  // open a plain request.
  for (const char* header :
       {"X: none", "Authorization: Bearer s3cre", "Authorization: bearer s3cret",
        "Authorization: Bearer  s3cret", "Authorization: s3cret"}) {
    EXPECT_EQ(ApiClient::Curl({"-H", header, api_.Url("/?token=s3cret")}), kUnauthorized) << header;
  }
  // Without credentials the answer is 401 and not 404 or a redirect, also for spellings that could
  // be taken for the dashboard's open path or for a route that does not exist.
  for (const char* path : {"/debug", "/proxies/DIRECT", "/ui/../configs", "//configs"}) {
    EXPECT_EQ(ApiClient::Curl({api_.Url(path)}), kUnauthorized) << path;
  }
  // An upgrade request is judged by the token in its query: a wrong one is refused although the
  // bearer header beside it is right.
  EXPECT_EQ(ApiClient::Curl({"-H", "Upgrade: websocket", "-H", kBearer, api_.Url("/?token=x")}),
            kUnauthorized);

  EXPECT_EQ(api_.Ask("PUT /debug/gc"), "200");
  // The debug route depends on the configuration: it answers under the helper's plain settings and
  // is gone once a reload puts the level at info.
  ASSERT_EQ(core.Reload(api_.Settings() + "log-level: info"), "");
  EXPECT_THAT(api_.Ask("PUT /debug/gc"), StartsWith("404"));
}

// What a hang or a leak is looked for with.
TEST_F(ApiServer, DebugSaysWhereTheTasksStartedAndWhatTheHeapHolds) {
  const EchoServer echo;
  RunningCore core(api_.Settings());
  // Held to the end of the test, so that the figures are taken while the core has a connection to
  // relay.
  const StreamPtr open = Must(core.Connect(echo.addr()));
  ASSERT_OK(CheckEcho(*open, 1234));
  const Value figures = api_.Json("/debug");
  // The counts of the sites must add up to the total. Both come from one reply, so tasks that
  // start or end between two requests cannot upset the sum.
  int64_t counted = 0;
  for (const Value& site : figures["task-sites"].AsList()) {
    EXPECT_THAT(site["site"].AsString(),
                MatchesRegex(R"((core|platform)/[a-zA-Z_/]+\.(cpp|h):[0-9]+)"));
    EXPECT_GT(site["count"].AsInt(), 0);
    EXPECT_GE(site["oldest"].AsInt(), 0);
    counted += site["count"].AsInt();
  }
  EXPECT_EQ(counted, figures["tasks"].AsInt()) << ToJson(figures);
  EXPECT_GT(figures["heap-in-use"].AsInt(), 64 << 10);
  EXPECT_GT(figures["heap-free"].AsInt(), 0);
}

TEST_F(ApiServer, CorsHoldsWhenTheAppMovesTheInterface) {
  RunningCore core(api_.Settings() +
                   "external-controller-cors: {allow-origins: ['https://*.example.com']}");
  // Used for its free port and its URLs. The core starts on the port of api_ and is moved here by
  // the call below, after which the old port must no longer answer.
  const ApiClient moved;
  core.Call("updateConfig",
            ValueMap{{"external-controller", fmt::format("localhost:{}", moved.port())}});
  EXPECT_EQ(api_.Ask("GET /"), "<no answer>");

  // The option -i puts the reply's headers into the output, where the checks look for them. No
  // secret is sent, since a browser sends no credentials with a preflight.
  const auto preflight = [&](const std::string& origin, const std::string& headers) {
    return ApiClient::Curl({"-i", "-X", "OPTIONS", "-H", "Origin: " + origin, "-H",
                            "Access-Control-Request-Method: PUT", "-H",
                            "Access-Control-Request-Private-Network: true", "-H",
                            "Access-Control-Request-Headers: " + headers, moved.Url("/configs")});
  };
  // The host is matched without regard to case, and the answer repeats the origin as the client
  // spelled it.
  const std::string granted = preflight("https://Dash.example.com", "authorization, content-type");
  EXPECT_THAT(granted, HasSubstr("Access-Control-Allow-Origin: https://Dash.example.com"));
  EXPECT_THAT(granted, HasSubstr("Access-Control-Allow-Private-Network: true"));
  // This origin has the allowed domain in its middle, not at its end. "-Allow-" occurs in the name
  // of every granting header, so its absence means that nothing at all was granted.
  EXPECT_THAT(preflight("https://example.com.evil.test", "authorization"),
              Not(HasSubstr("-Allow-")));
  // A good origin that asks for one header too many is granted nothing, not a shorter list.
  EXPECT_THAT(preflight("https://dash.example.com", "x-other"), Not(HasSubstr("-Allow-")));
  // The move keeps the secret in force.
  EXPECT_EQ(ApiClient::Curl({moved.Url("/")}), kUnauthorized);
}

TEST_F(ApiServer, ServesOverTlsAndLocalChannels) {
  const TestAuthority authority;
  const TestCertificate own = authority.Issue();
  const std::string address = fmt::format("127.0.0.1:{}", FreePort());
  // Doubled braces are how fmt writes a single one. The certificate names are relative and lead to
  // the files that the core is given in its home folder below.
  const std::string settings = fmt::format(R"(
secret: s3cret
external-controller-tls: {}
external-controller-pipe: \\.\pipe\control
tls: {{certificate: own.pem, private-key: own.key, client-auth-cert: ca.pem}}
)",
                                           address);
  RunningCore core(
      settings + "external-controller-unix: run/api.sock",
      {{"own.pem", own.certificate}, {"own.key", own.private_key}, {"ca.pem", authority.pem()}});
  const TempDir& home = core.home();
  // For either HTTP version the first request shows no client certificate and must get no reply at
  // all. The second adds one from the authority in ca.pem. One certificate serves as the server's
  // and the client's.
  for (const char* version : {"--http1.1", "--http2"}) {
    ApiClient::Words words = {version, "--cacert", home / "ca.pem",
                              "-H",    kBearer,    "https://" + address};
    EXPECT_EQ(ApiClient::Curl(words), "<no answer>");
    words.insert(words.end(), {"--cert", home / "own.pem", "--key", home / "own.key"});
    EXPECT_EQ(ApiClient::Curl(words), kHello) << version;
  }
  // The pipe's last part, "control", is the name of a socket in the user's runtime directory.
  const std::string pipe = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/control";
  // Neither request carries the secret that the settings demand over TLS. The host "x" is a
  // filler, because curl connects to the given socket.
  EXPECT_EQ(ApiClient::Curl({"--unix-socket", pipe, "http://x/"}), kHello);
  EXPECT_EQ(ApiClient::Curl({"--unix-socket", home / "run/api.sock", "http://x/"}), kHello);
  // It asks for no secret, so nobody else of this machine may connect.
  EXPECT_TRUE(Must(platform::IsOwnerOnly(home / "run/api.sock")));

  const TempDir outside;
  // One path is an ordinary file that exists, the other lies outside the core's home. The reload
  // itself succeeds for both, but no socket may appear at either, and the size check below shows
  // that the file was not overwritten.
  for (const std::filesystem::path& path : {home / "ca.pem", outside / "api.sock"}) {
    ASSERT_EQ(core.Reload("external-controller-unix: " + path.string()), "");
    EXPECT_FALSE(is_socket(path));
  }
  EXPECT_EQ(file_size(home / "ca.pem"), authority.pem().size());
  // The reloaded settings no longer name the pipe, so its listener must be gone.
  EXPECT_EQ(ApiClient::Curl({"--unix-socket", pipe, "http://x/"}), "<no answer>");

  // These settings have neither a certificate nor a secret. TLS is served all the same, with a
  // certificate that curl cannot verify, hence -k, and the greeting comes without credentials.
  ASSERT_EQ(core.Reload("external-controller-tls: " + address), "");
  EXPECT_EQ(ApiClient::Curl({"-k", "https://" + address}), kHello);
}

TEST_F(ApiServer, StreamsReachAnOutsideClientAndEndWithIt) {
  const EchoServer echo;
  RunningCore core(api_.Settings());
  const StreamPtr open = Must(core.Connect(echo.addr()));
  ASSERT_OK(CheckEcho(*open, 1234));
  // Taken while the relayed connection is open and no stream is, so the figure includes that
  // connection's own tasks.
  const int64_t idle_tasks = api_.Json("/debug")["tasks"].AsInt();

  Process traffic = Watch("/traffic?", 1);
  Process memory = Watch("/memory?", 2);
  Process connections = Watch("/connections?interval=10&", 3);
  Process logs = Watch("/logs?level=warning&format=structured&", 1);
  Process chunked({"curl", "-sN", "-D", "-", "-H", kBearer, api_.Url("/logs")});
  for (Process* client : {&traffic, &memory, &connections})
    EXPECT_EQ(Must(client->Wait()), 0) << client->Errors();
  // The totals are the 1234 bytes echoed above, once in each direction. The dot after the brace
  // stands for the line break that ends a message.
  EXPECT_THAT(traffic.Output(),
              MatchesRegex(R"(\{"up":[0-9]+,"down":[0-9]+,"upTotal":1234,"downTotal":1234\}.)"));
  // The first message reports zero, and a real figure, of at least seven digits, comes with the
  // second. That is why two are asked for.
  EXPECT_THAT(memory.Output(),
              MatchesRegex(R"(\{"inuse":0,"oslimit":0\}.\{"inuse":[0-9]{7,},"oslimit":0\}.)"));
  // Messages are split at line breaks, and index 2 is the third and last one.
  EXPECT_EQ(Must(ParseJson(Split(connections.Output(), "\n").at(2)))["connections"][0]["upload"],
            1234);

  // Both log streams must be open before the calls below log anything, or the lines could be
  // written before there is anyone to receive them.
  ASSERT_TRUE(WaitFor(
      [&] { return Contains(logs.Errors(), "open") && Contains(chunked.Output(), " 200"); }));
  core.Call("forceGc");
  core.Call("shutdown");
  EXPECT_EQ(Must(logs.Wait()), 0);
  // This stream takes one message and asked for warnings, so the info line of forceGc must be
  // skipped. Had it come through, it would stand here in place of the shutdown line.
  EXPECT_THAT(logs.Output(),
              HasSubstr(R"("level":"warn","message":"Corvane shutting down","fields":[]})"));
  EXPECT_TRUE(WaitFor([&] {
    return Contains(chunked.Output(), R"({"type":"info","payload":"[APP] request force GC"})");
  }));
  chunked.Kill();
  // The interface still answers after "shutdown", so the tasks can be counted. The bound is strict
  // because idle_tasks included the relayed connection: to get below it, more than the streams
  // must have ended.
  EXPECT_TRUE(WaitFor([&] {
    core.Call("forceGc");  // a plain stream ends at its next message
    return api_.Json("/debug")["tasks"].AsInt() < idle_tasks;
  }));
}

// A plain stream of log lines at a level that nothing is logged at has nothing to write, and so no
// write that fails, when its client goes away.
TEST_F(ApiServer, APlainStreamEndsWithItsClientThoughItHasNothingToSend) {
  RunningCore core(api_.Settings());
  const int64_t idle_tasks = api_.Json("/debug")["tasks"].AsInt();
  Process chunked({"curl", "-sN", "-D", "-", "-H", kBearer, api_.Url("/logs?level=error")});
  // The option -D - prints the reply's head to standard output, so " 200" shows that the stream is
  // running before its client is killed.
  ASSERT_TRUE(WaitFor([&] { return Contains(chunked.Output(), " 200"); }));
  // An open stream has to cost at least one task, or the fall awaited below would prove nothing.
  EXPECT_GT(api_.Json("/debug")["tasks"].AsInt(), idle_tasks);
  chunked.Kill();
  EXPECT_TRUE(WaitFor([&] { return api_.Json("/debug")["tasks"].AsInt() <= idle_tasks; }));
}

// The DNS endpoint asks for no secret, so anyone who reaches the interface can start a request.
TEST_F(ApiServer, LetsGoOfABodyThatNeverComes) {
  RunningCore core(api_.Settings() + "external-doh-server: /dns-query\ndns: {enable: true}\n");
  const StreamPtr conn =
      Must(ConnectTcp({}, {IpAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(api_.port())}));
  // The head promises 100 bytes and two follow. The connection stays open, so the core sees no end
  // of input and has to give up by its own time limit.
  ASSERT_OK(conn->Write(
      AsBytes("POST /dns-query HTTP/1.1\r\nHost: x\r\nContent-Type: application/dns-message\r\n"
              "Content-Length: 100\r\n\r\nab")));
  // Must outlast the core's own limit for a body. If the core kept waiting, the read would fail at
  // this deadline and the assertion on it would stop the test.
  conn->SetReadDeadline(After(45s));
  std::array<uint8_t, 512> answer;
  const Result<size_t> read = conn->Read(answer);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_THAT(std::string(AsText(ByteView(answer).first(*read))), StartsWith("HTTP/1.1 500"));
}

TEST_F(ApiServer, RefusesAFaultyWebSocketHandshake) {
  RunningCore core(api_.Settings());
  // The version is appended right after the colon, which is why callers pass " 13" with a space.
  // For an empty one curl sends no such header, so a version that is absent gives 400 where a
  // wrong one gives 426.
  const auto shake = [&](const char* option, const std::string& key, const std::string& version) {
    return ApiClient::Curl({option, "-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H",
                            "Sec-WebSocket-Key: " + key, "-H", "Sec-WebSocket-Version:" + version,
                            api_.Url("/traffic?token=s3cret")});
  };
  // As long as sixteen bytes in base64, so the key passes and each call below has a single fault.
  const std::string key(24, 'A');
  EXPECT_EQ(shake("--http1.0", key, " 13"), "505 handshake error: bad HTTP protocol version");
  EXPECT_EQ(shake("--http1.1", "short", " 13"),
            "400 handshake error: bad Sec-WebSocket-Key header");
  EXPECT_EQ(shake("--http1.1", key, " 8"), "426 handshake error: bad Sec-WebSocket-Version header");
  EXPECT_EQ(shake("--http1.1", key, ""), "400 handshake error: bad Sec-WebSocket-Version header");
}

// Made by Python's own library, from "name=content" words. A content of "->x" makes a link.
std::string Archive(const std::string& kind, const std::vector<std::string>& entries) {
  // The kind is the script's first argument: "zip" makes a zip, other words a gzipped tar. Each
  // entry must hold exactly one "=", or the split into two names fails. "huge" stands for 300 MiB
  // of zeros, which pack into very little. Links are made for tar alone; a zip stores "->x" as
  // plain content.
  std::vector<std::string> command = {"python3", "-c", R"(
import io, sys, tarfile, zipfile
out = io.BytesIO()
zipped = sys.argv[1] == 'zip'
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) if zipped else tarfile.open(None, 'w:gz', out) as archive:
    for name, content in (word.split('=') for word in sys.argv[2:]):
        data = bytes(300 << 20) if content == 'huge' else content.encode()
        if zipped:
            archive.writestr(name, data)
            continue
        info = tarfile.TarInfo(name)
        if content.startswith('->'):
            info.type, info.linkname = tarfile.SYMTYPE, content[2:]
        else:
            info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
sys.stdout.buffer.write(out.getvalue())
)",
                                      kind};
  command.insert(command.end(), entries.begin(), entries.end());
  return Must(RunProgram(command));
}

// Anybody who reaches the interface may ask for the dashboard's files, as many times at once as he
// likes, and take the answers as slowly as he likes: each costs the core what is on its way, not
// the file, and one who stops taking it is let go.
TEST_F(ApiServer, TheDashboardHoldsNoWholeFileForAClientThatIsSlowToTakeIt) {
  constexpr size_t kSize = 16 << 20;
  std::string large(kSize, '\0');
  // The letters run a, h, o, v, c and repeat after 26. A block size that is a power of two is no
  // multiple of 26, so a block that is lost, doubled or out of place shows in the comparison:
  // 16384 leaves a remainder of 4.
  for (size_t i = 0; i < kSize; ++i) large[i] = char('a' + i * 7 % 26);
  RunningCore core(api_.Settings() + "external-ui: ui\n",
                   {{"ui/large.js", large}, {"ui/small.js", "x"}});
  const auto tasks = [&] { return api_.Json("/debug")["tasks"].AsInt(); };
  // Over HTTP/2, where flow control holds the reply back; what the session itself runs is counted
  // in what the core runs at rest.
  const auto session = http::Http2Session::NewClient(Must(ConnectTcp({}, Loopback(api_.port()))));
  // Reads the head of the reply and leaves the body to the caller. No secret goes with the
  // request, as the dashboard is open to all.
  const auto fetch = [&](std::string target) {
    const http::Http2StreamPtr stream =
        Must(session->OpenRequest({.target = std::move(target), .host = "a"}, false));
    stream->SetReadDeadline(After(kPatience));
    EXPECT_EQ(Must(stream->ReadResponse()).status, 200);
    return stream;
  };
  // A small file is read to its end first, so that the session is up and has served a stream
  // before the tasks at rest are counted.
  EXPECT_EQ(Must(ReadAll(*fetch("/ui/small.js"), 16)), Bytes{'x'});
  const int64_t at_rest = tasks();
  // Its body is not read, so the flow-control window fills and the reply stops halfway. The stream
  // is kept in scope to the end: the core has to let go, not the client.
  const http::Http2StreamPtr stalled = fetch("/ui/large.js");

  const auto ask = [&] {
    const StreamPtr conn = Must(ConnectTcp({}, Loopback(api_.port())));
    EXPECT_OK(conn->Write(AsBytes("GET /ui/large.js HTTP/1.1\r\nHost: a\r\n\r\n")));
    conn->SetReadDeadline(After(kPatience));
    return conn;
  };
  // Measured with the HTTP/2 reply already stalled, so the difference below is what the eight
  // further clients add.
  const int64_t before = api_.Json("/debug")["heap-in-use"].AsInt();
  std::vector<StreamPtr> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(ask());
    EXPECT_OK(ReadBytes(*slow.back(), 16));  // the answer has begun
  }
  // Eight whole copies would add 128 MiB. Staying under 16 MiB, the size of one file, shows that
  // no client is given a copy of its own.
  EXPECT_LT(api_.Json("/debug")["heap-in-use"].AsInt() - before, int64_t(kSize));

  // A ninth client that reads at full speed must get the whole file while the others are stuck.
  BufferedConn whole(ask());
  const std::string head(Must(whole.PeekUntil("\r\n\r\n", 4096)));
  EXPECT_THAT(head, HasSubstr(fmt::format("Content-Length: {}", kSize)));
  // Peeking leaves the head in the buffer, so it has to be dropped before the body is read.
  whole.Discard(head.size());
  EXPECT_TRUE(AsText(Must(ReadBytes(whole, kSize))) == large);
  whole.Close();

  // The slow connections and the stalled stream are still held here, so the count can fall to its
  // old level just if the core drops them itself. The extra 15 seconds leave room for its time
  // limit.
  EXPECT_TRUE(WaitFor([&] { return tasks() <= at_rest; }, kPatience + 15s));
  session->Close();
}

TEST_F(ApiServer, NoPathLeavesTheDashboardFolder) {
  // "/first" keeps everything under one folder, which is stripped when unpacked. "/second" plants
  // a link to the parent and then a file through it, which would land in the core's home if the
  // link were followed. The others climb with "..", start at the root, unpack to 300 MiB, or are
  // no archive.
  const WebServer web(
      {{"/first", Archive("zip", {"dist/index.html=first", "dist/js/é.js=code"})},
       {"/second", Archive("tar", {"index.html=second", "up=->..", "up/planted=x"})},
       {"/climbs", Archive("zip", {"index.html=evil", "a/../../planted=x"})},
       {"/rooted", Archive("tar", {"/tmp/planted=x"})},
       {"/bomb", Archive("zip", {"index.html=huge"})},
       {"/text", "no archive"}});
  const auto settings = [&](const char* path) {
    return api_.Settings() + "external-ui: ui\nexternal-ui-url: " + web.Url(path);
  };
  // The first dashboard is fetched without an upgrade request: the requests below find it in
  // place.
  RunningCore core(settings("/first"));
  const auto get = [&](const char* path) { return ApiClient::Curl({api_.Url(path)}); };
  EXPECT_EQ(get("/ui"), "307");
  EXPECT_EQ(get("/ui/js/%C3%A9.js"), "200 code");
  // Makes a link inside the served folder to a file outside it. The path looks harmless, so the
  // server must look at where it leads.
  create_symlink(core.home() / "config.yaml", core.home() / "ui/link");
  for (const char* path :
       {"/ui/../config.yaml", "/ui/%2e%2e%2fconfig.yaml", "/ui/js/../../config.yaml",
        "/ui//etc/passwd", "/ui/link", "/ui/index.html%00", "/ui/js/"}) {
    // The first 404 is the status, the rest is the body.
    EXPECT_EQ(get(path), "404 404 page not found") << path;
  }

  const std::pair<const char*, const char*> refused[] = {
      {"/climbs", "invalid file path"},
      {"/rooted", "invalid file path"},
      {"/bomb", "unpacks to more than"},
      {"/text", "unknown or unsupported file type"},
      {"/missing", "can't download file"}};
  // The reload just changes the address; the download happens on the upgrade request. After each
  // refusal the old dashboard must still be served, so the folder may be replaced only once the
  // new one is fully unpacked.
  for (const auto& [path, reason] : refused) {
    ASSERT_EQ(core.Reload(settings(path)), "");
    EXPECT_THAT(api_.Ask("POST /upgrade/ui"), testing::AllOf(StartsWith("500"), HasSubstr(reason)));
    EXPECT_EQ(get("/ui/"), "200 first");
  }
  ASSERT_EQ(core.Reload(settings("/second")), "");
  EXPECT_EQ(api_.Ask("POST /upgrade/ui"), R"(200 {"status":"ok"})");
  EXPECT_EQ(get("/ui/"), "200 second");
  // "planted" would mean that the link was followed. "ui/js" came with the first archive, so its
  // absence shows that the folder is replaced and not merged. The last name would be a leftover of
  // the download.
  for (const char* name : {"planted", "ui/js", "downloadUI.tmp"})
    EXPECT_FALSE(exists(core.home() / name)) << name;
}

}  // namespace
}  // namespace kestrune::test
