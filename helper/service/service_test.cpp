#include "helper/service/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"

namespace kestrune::helper {
namespace {

const std::string kDigest(64, 'a');
const AddrPort kLoopback{IpAddr::LoopbackV4(), 40000};

// Paths as the system compares them, whichever separator they were written with.
bool Same(const std::string& a, const std::string& b) {
  return std::filesystem::path(a) == std::filesystem::path(b);
}

// A machine on which the installed app serves /run/user/1000/pipe, and the core can be started.
class FakeSystem final : public System {
 public:
  Result<std::string> Sha256(const std::string& path) override {
    if (!Same(path, "/opt/k/KestruneCore")) return Fail("no such file");
    return core_digest;
  }
  Result<std::string> ReadText(const std::string& path) override {
    if (!Same(path, "/opt/k/manifest.json") || manifest.empty()) return Fail("no such file");
    return manifest;
  }
  int PipeServer(const std::string& path) override {
    asked.push_back(path);
    return path == "/run/user/1000/pipe" ? 77 : 0;
  }
  int Caller(const AddrPort& peer) override { return peer == kLoopback ? caller : 0; }
  std::string Executable(int pid) override {
    return pid == 77 ? std::filesystem::path(app).make_preferred().string() : "";
  }
  bool ProcessExists(int pid) override { return pid == 77 && app_alive; }
  Result<int> Start(const std::string& program, const std::vector<std::string>& arguments,
                    int owner) override {
    if (!can_start) return Fail("exec format error");
    started.push_back(fmt::format("{} {} as the user of {}",
                                  std::filesystem::path(program).generic_string(), arguments.at(0),
                                  owner));
    core_running = true;
    return 4242;
  }
  bool Running(int pid) override { return pid == 4242 && core_running; }
  bool Stop(int pid) override {
    stopped.push_back(pid);
    return std::exchange(core_running, false);
  }
  void RemoveLeftovers() override { ++cleanups; }

  std::string manifest = R"({"coreSha256": ")" + kDigest + R"(", "other": 1})";
  std::string core_digest = kDigest;
  std::string app = "/opt/k/Kestrune";
  int caller = 77;  // the app itself
  bool app_alive = true;
  bool can_start = true;
  bool core_running = false;
  std::vector<std::string> asked;
  std::vector<std::string> started;
  std::vector<int> stopped;
  int cleanups = 0;
};

class HelperService : public testing::Test {
 protected:
  // The status and, for a refusal, its code; else the body.
  std::string Ask(std::string method, std::string path, std::string body = {},
                  const AddrPort& peer = kLoopback) {
    HttpRequest request{.method = std::move(method), .body = std::move(body)};
    const size_t question = path.find('?');
    request.path = path.substr(0, question);
    if (question != std::string::npos) {
      const std::string pair = path.substr(question + 1);
      request.query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    const HttpResponse response = service_.Handle(request, peer);
    const Result<Value> json = ParseJson(response.body);
    if (response.status != 200 && json && json->IsMap()) {
      return fmt::format("{} {}", response.status, (*json)["code"].AsString());
    }
    return fmt::format("{} {}", response.status, response.body);
  }

  std::string Start(std::string_view id = std::string(32, 'b'),
                    std::string_view address = "/run/user/1000/pipe") {
    return Ask("POST", "/start", ToJson(ValueMap{{"address", address}, {"sessionId", id}}));
  }
  std::string Stop(std::string_view id = std::string(32, 'b')) {
    return Ask("POST", "/stop", ToJson(ValueMap{{"sessionId", id}}));
  }

  FakeSystem system_;
  Service service_{{"/opt/k", ""}, system_};
};

TEST_F(HelperService, AnswersThePingOnlyForTheInstalledCore) {
  EXPECT_EQ(Ask("GET", "/ping?coreSha256=" + kDigest),
            "200 " + (Installation{"/opt/k", ""}).Helper());
  EXPECT_EQ(Ask("GET", "/ping?coreSha256=" + std::string(64, 'c')), "409 coreSha256Mismatch");
  EXPECT_EQ(Ask("GET", "/ping"), "409 coreSha256Mismatch");
  system_.core_digest = std::string(64, 'd');  // the program was replaced after installation
  EXPECT_EQ(Ask("GET", "/ping?coreSha256=" + kDigest), "409 coreUnavailable");
  for (const std::string& manifest :
       std::vector<std::string>{"", "[]", R"({"coreSha256": ")" + std::string(64, 'A') + "\"}"}) {
    system_.manifest = manifest;
    EXPECT_EQ(Ask("GET", "/ping?coreSha256=" + kDigest), "409 manifestMissing") << manifest;
  }
}

TEST_F(HelperService, RefusesCallersFromElsewhere) {
  const AddrPort outside{*IpAddr::Parse("192.0.2.9"), 40000};
  EXPECT_EQ(Ask("GET", "/ping?coreSha256=" + kDigest, {}, outside), "403 forbidden");
  EXPECT_EQ(Ask("POST", "/start", "{}", outside), "403 forbidden");
  EXPECT_EQ(Ask("GET", "/start"), "404 notFound");
}

TEST_F(HelperService, StartsOneSessionForTheInstalledAppOnly) {
  EXPECT_EQ(Start("B" + std::string(31, 'b')), "400 invalidSessionId");
  EXPECT_EQ(Ask("POST", "/start", "not json"), "400 invalidRequest");
  // A pipe that nobody serves, or that another program serves, gets no elevated core.
  EXPECT_EQ(Start(std::string(32, 'b'), "/tmp/other"), "403 callerNotTrusted");
  system_.app = "/home/eve/Kestrune";
  EXPECT_EQ(Start(), "403 callerNotTrusted");
  system_.app = "/opt/k/Kestrune";
  // Another program, such as another user's, that names the app's pipe starts no core into it.
  for (const int stranger : {0, 78}) {
    system_.caller = stranger;
    EXPECT_EQ(Start(), "403 callerNotTrusted") << stranger;
  }
  system_.caller = 77;
  EXPECT_TRUE(system_.started.empty());

  EXPECT_EQ(Start(), R"(200 {"sessionId":")" + std::string(32, 'b') + R"(","pid":4242})");
  EXPECT_EQ(system_.started,
            std::vector<std::string>{"/opt/k/KestruneCore /run/user/1000/pipe as the user of 77"});
  EXPECT_EQ(Start(std::string(32, 'c')), "409 sessionBusy");

  EXPECT_EQ(Stop(std::string(32, 'c')), R"(200 {"sessionId":")" + std::string(32, 'c') +
                                            R"(","stopped":false,"reason":"notRunning"})");
  EXPECT_EQ(Stop(), R"(200 {"sessionId":")" + std::string(32, 'b') + R"(","stopped":true})");
  EXPECT_EQ(system_.cleanups, 1);
  EXPECT_EQ(Stop(), R"(200 {"sessionId":")" + std::string(32, 'b') +
                        R"(","stopped":false,"reason":"notRunning"})");
}

// Stopping a session takes its ID, so a caller that is refused a session learns nothing of the
// running one: any user can have the installed app serve a pipe of their own, and would otherwise
// stop another user's core, whose traffic then leaves the tunnel.
TEST_F(HelperService, TellsARefusedCallerNothingThatStopsTheRunningSession) {
  ASSERT_TRUE(Start().starts_with("200"));
  const HttpRequest request{.method = "POST",
                            .path = "/start",
                            .body = ToJson(ValueMap{{"address", "/run/user/1000/pipe"},
                                                    {"sessionId", std::string(32, 'c')}})};
  const HttpResponse busy = service_.Handle(request, kLoopback);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body.find(std::string(32, 'b')), std::string::npos) << busy.body;
  EXPECT_TRUE(system_.core_running);
}

// Asking who serves a pipe opens it with the service's rights, so on Windows nothing but a local
// pipe's plain name is asked about: another path would have the service open a file, a device or
// another machine's pipe, which then learns the machine's credentials.
TEST(HelperServiceOnWindows, AsksWhoServesLocalPipesOnly) {
  FakeSystem system;
  Service service({"C:/k", ".exe"}, system);
  const auto start = [&](std::string_view address) {
    const HttpRequest request{
        .method = "POST",
        .path = "/start",
        .body = ToJson(ValueMap{{"address", address}, {"sessionId", std::string(32, 'b')}})};
    return service.Handle(request, kLoopback).status;
  };
  for (const std::string_view address :
       {R"(\\attacker.example.com\pipe\KestruneCore_00ff)", R"(\\?\UNC\attacker.example.com\x)",
        R"(C:\Windows\win.ini)", R"(\\.\pipe\a\..\..\UNC\attacker.example.com\x)",
        R"(\\.\pipe\a/../../UNC/attacker.example.com/x)", R"(\\.\pipe\)", R"(\\.\C:)"}) {
    EXPECT_EQ(start(address), 403) << address;
  }
  EXPECT_EQ(system.asked, std::vector<std::string>{});
  EXPECT_EQ(start(R"(\\.\pipe\KestruneCore_00ff)"), 403);  // served by nobody here
  EXPECT_EQ(system.asked, std::vector<std::string>{R"(\\.\pipe\KestruneCore_00ff)"});
}

TEST_F(HelperService, StartsNoCoreThatIsNotTheInstalledOne) {
  system_.core_digest = std::string(64, 'e');
  EXPECT_EQ(Start(), "409 coreVerificationFailed");
  system_.core_digest = kDigest;
  system_.can_start = false;
  EXPECT_EQ(Start(), "500 processLaunchFailed");
  EXPECT_TRUE(system_.started.empty());
}

TEST_F(HelperService, CleansUpWhenTheCoreOrTheAppIsGone) {
  ASSERT_TRUE(Start().starts_with("200"));
  service_.Poll();
  EXPECT_EQ(system_.cleanups, 0);
  system_.core_running = false;  // killed
  service_.Poll();
  EXPECT_EQ(system_.cleanups, 1);

  ASSERT_TRUE(Start().starts_with("200"));
  system_.app_alive = false;
  service_.Poll();
  EXPECT_EQ(system_.stopped, std::vector<int>{4242});
  EXPECT_EQ(system_.cleanups, 2);
  service_.Poll();
  EXPECT_EQ(system_.cleanups, 2);
}

// A service that is stopped, or removed, leaves no core behind that runs on with its rights and
// that nobody would stop: the next instance knows nothing of it.
TEST_F(HelperService, StopsTheRunningCoreWhenTheServiceStops) {
  service_.Shutdown();
  EXPECT_TRUE(system_.stopped.empty());
  ASSERT_TRUE(Start().starts_with("200"));
  service_.Shutdown();
  EXPECT_EQ(system_.stopped, std::vector<int>{4242});
  EXPECT_FALSE(system_.core_running);
  EXPECT_EQ(system_.cleanups, 1);
  EXPECT_EQ(Stop(), R"(200 {"sessionId":")" + std::string(32, 'b') +
                        R"(","stopped":false,"reason":"notRunning"})");
}

TEST(HelperHttp, ReadsRequests) {
  const Result<HttpRequest> request =
      ParseRequest("POST /start?a=b%20c HTTP/1.1\r\nHost: x\r\ncontent-length: 2\r\n\r\n{}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/start");
  EXPECT_EQ(request->query.at("a"), "b c");
  EXPECT_EQ(request->body, "{}");
  for (const std::string_view bad : {"GET /ping\r\n\r\n", "GET /ping HTTP/1.1\r\n",
                                     "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}",
                                     "POST / HTTP/1.1\r\nContent-Length: 999999\r\n\r\n"}) {
    EXPECT_FALSE(ParseRequest(bad)) << bad;
  }
  EXPECT_TRUE(FormatResponse({409, "application/json", "{}"})
                  .starts_with("HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\n"));
}

// Gives its text a byte at a time, each after a pause.
class Trickle final : public platform::BlockingConnection {
 public:
  const AddrPort& peer() const override { return peer_; }
  Result<size_t> Read(MutableBytes buffer, std::chrono::milliseconds limit) override {
    if (limit < std::chrono::milliseconds(50)) return Fail(kErrTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    buffer[0] = 'G';
    return size_t{1};
  }
  Status Write(ByteView) override { return {}; }

 private:
  AddrPort peer_ = kLoopback;
};

TEST(HelperHttp, GivesARequestOneBudgetInAll) {
  Trickle slow;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadRequest(slow, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kestrune::helper
