// The core program and its end of the pipe.

#include "base/json.h"
#include "core/link/frame.h"
#include "tests/support/core/core_process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(CoreProgram, ExitsWhenItHasNoPipe) {
  Process bare({ProgramPath("KestruneCore")});
  EXPECT_EQ(Must(bare.Wait()), 1);
  EXPECT_EQ(bare.Output(), "Arguments error\n");

  const TempDir folder;
  Process lost({ProgramPath("KestruneCore"), folder / "missing"});
  EXPECT_EQ(Must(lost.Wait()), 2);
  EXPECT_THAT(lost.Errors(), HasSubstr("no such file or directory"));
}

TEST(CoreProgram, CrashesWhenAsked) {
  CoreProcess core;
  EXPECT_EQ(ErrorText(core.TryCall("Crash")), "not_implemented: unknown method: Crash");
  EXPECT_EQ(ErrorText(core.TryCall("crash")), "crash: the link ended");
  EXPECT_EQ(Must(core.WaitForExit()), 2);
  EXPECT_THAT(core.Log(), HasSubstr("handle invoke crash"));
}

TEST(CoreProgram, ReadsTheLargestFrameAndEndsAtALargerOne) {
  CoreProcess core;
  const size_t envelope = std::string(R"({"id":"1","method":"getIsInit","arguments":""})").size();
  EXPECT_EQ(core.Call("getIsInit", std::string(link::kMaxFrameSize - envelope, 'x')), false);

  ASSERT_OK(core.pipe().Write(Bytes{1, 0, 0, 4}));
  EXPECT_EQ(Must(core.WaitForExit()), 0);
  EXPECT_THAT(core.Log(), HasSubstr("server read error: IPC frame exceeds 67108864 bytes"));
}

TEST(CoreProgram, SkipsAnUndecodableFrameWithoutLoggingIt) {
  CoreProcess core;
  for (const char* frame : {"", R"({"password":"hunter2")", R"({"id":7,"method":"hunter2"})"}) {
    ASSERT_OK(link::WriteFrame(core.pipe(), frame));
  }
  EXPECT_EQ(core.Call("getIsInit"), false);
  EXPECT_THAT(core.Log(), HasSubstr("server unmarshal error"));
  EXPECT_THAT(core.Log(), Not(HasSubstr("hunter2")));
}

TEST(CoreProgram, AnswersEveryCallBeforeItIsSetUp) {
  CoreProcess core;
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"message", "[]", "not_implemented: unknown method: message"},
      {"setupConfig", "null",
       "invalid_arguments: invalid arguments for setupConfig: missing arguments"},
      {"updateConfig", R"({"MODE":"warp"})",
       "invalid_arguments: invalid arguments for updateConfig: invalid mode"},
      {"getTraffic", "1",
       "invalid_arguments: invalid arguments for getTraffic: '' expected type 'bool', got "
       "unconvertible type 'int'"},
      {"updateConfig", "{}", "internal_error: there is no configuration to update"},
      {"getConfig", R"("/nowhere")", "core_error: open /nowhere: no such file or directory"},
      {"setupConfig", "{}", R"("not initialized")"},
      {"clearEffect", "1", R"("not initialized")"},
      {"getProxies", "7", R"({"proxies":{},"all":[]})"},
      {"changeProxy", R"({"group-name":"a"})", R"("Not found group")"},
      {"asyncTestDelay", R"({"proxy-name":"a","test-url":"u"})",
       R"({"url":"u","name":"a","value":-1})"},
      {"getCountryCode", R"("192.0.2.1")", R"("")"},
      {"getExternalProviders", "null", "[]"},
      {"getExternalProvider", R"("a")", "null"},
      {"updateExternalProvider", R"("a")", R"("external provider is not exist")"},
      {"closeConnection", R"("a")", "false"},
      {"updateGeoData", R"("geoip")", R"("")"},
      {"startListener", "null", "true"},
      {"stopLog", "null", "true"},
      {"shutdown", "null", "true"},
  };
  for (const auto& [method, arguments, answer] : cases) {
    const Result<Value> result = core.TryCall(method, Must(ParseJson(arguments)));
    EXPECT_EQ(result ? ToJson(*result) : ErrorText(result), answer) << method;
  }
}

}  // namespace
}  // namespace kestrune::test
