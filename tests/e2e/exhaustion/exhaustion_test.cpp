// The real core when the system has no more descriptors, or no more disk, to give.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/runtime/socket.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

void Limit(const CoreProcess& core, decltype(RLIMIT_NOFILE) resource, rlim_t limit) {
  const rlimit limits{limit, limit};
  ASSERT_EQ(prlimit(core.pid(), resource, &limits, nullptr), 0);
}

double ProcessorSeconds(const CoreProcess& core) {
  const std::string stat = Must(platform::ReadFile(fmt::format("/proc/{}/stat", core.pid())));
  const auto fields = Fields(CutLast(stat, ")").after);
  return double(Must(ParseInt(fields[11])) + Must(ParseInt(fields[12]))) / sysconf(_SC_CLK_TCK);
}

// The asan preset leaves this one out: UndefinedBehaviorSanitizer opens a pipe to check an object's
// type, and reports a sound object as invalid when it gets none.
TEST(Exhaustion, WithoutDescriptorsTheCoreServesWhomItHasDoesNotSpinAndRecovers) {
  const EchoServer echo;
  const RunningCore core("rules: ['MATCH,DIRECT']");
  const StreamPtr established = Must(core.Connect(echo.addr()));
  ASSERT_OK(CheckEcho(*established, 1000));
  const size_t limit = DescriptorCount(core.pid()) + 20;
  Limit(core, RLIMIT_NOFILE, limit);

  std::vector<StreamPtr> crowd;
  for (int i = 0; i < 60; ++i) crowd.push_back(Must(ConnectTcp({}, Loopback(core.port()))));
  ASSERT_TRUE(WaitFor([&] { return DescriptorCount(core.pid()) >= limit; }));
  const double before = ProcessorSeconds(core);
  Sleep(2s);
  EXPECT_LT(ProcessorSeconds(core) - before, 0.3);
  EXPECT_OK(CheckEcho(*established, 1000));

  crowd.clear();
  EXPECT_OK(CheckEcho(*Must(core.Connect(echo.addr())), 1000));
}

TEST(Exhaustion, AWriteThatDoesNotFitIsAnErrorAndLeavesTheOldFile) {
  const std::string old_list = "payload: [a.example.com]";
  std::atomic<bool> grown = false;
  const HttpServer server([&](http::Exchange& exchange) {
    (void)exchange.Respond({}, old_list + (grown ? "\n#" + std::string(2 << 20, 'x') : ""));
  });
  // The core inherits this, so that passing the limit fails the write, as a full disk does. The
  // cores of the tests after this one get the default back.
  const auto given = signal(SIGXFSZ, SIG_IGN);
  const ScopeExit restored([&] { signal(SIGXFSZ, given); });
  RunningCore core(fmt::format(R"(
rule-providers: {{list: {{type: http, behavior: domain, url: '{}', path: lists/list.yaml}}}}
rules: ['RULE-SET,list,REJECT', 'MATCH,DIRECT'])",
                               server.Url()));
  ASSERT_TRUE(core.WaitForProvider("list"));

  Limit(core, RLIMIT_FSIZE, 1 << 20);
  grown = true;
  EXPECT_THAT(core.Call("updateExternalProvider", "list").AsString(),
              testing::HasSubstr("file too large"));
  EXPECT_EQ(Must(platform::ReadFile(core.home() / "lists/list.yaml")), old_list);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(core.home() / "lists"), {}), 1);
}

}  // namespace
}  // namespace kestrune::test
