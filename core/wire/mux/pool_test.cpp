#include "core/wire/mux/pool.h"

#include "core/runtime/pipe.h"
#include "core/wire/mux/smux.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"

namespace kestrune::mux {
namespace {

using namespace test;

TEST(MuxPool, DialsAsItsLimitsSayAndReplacesWhatBroke) {
  const LeakCheck leaks;
  // How many sessions there are after each of seven streams.
  const std::pair<PoolLimits, std::string_view> cases[] = {
      {{.max_connections = 1}, "1111111"},
      {{.max_connections = 2, .min_streams = 3}, "1112222"},
      {{.min_streams = 5, .max_streams = 2}, "1122334"},
      {{.min_streams = 3}, "1112223"},
  };
  for (const auto& [limits, expected] : cases) {
    std::vector<StreamPtr> peers;
    Pool pool(limits, [&](const Context&) -> Result<SessionPtr> {
      auto [near, far] = Pipe(4096);
      peers.push_back(far);
      return NewSmuxClient(near);
    });
    const auto open = [&] { return Must(pool.OpenStream({}, &Session::OpenStream)); };
    std::vector<StreamPtr> streams;
    std::string sessions;
    for (int i = 0; i < 7; ++i) {
      streams.push_back(open());
      sessions += std::to_string(peers.size());
    }
    EXPECT_EQ(sessions, expected);

    peers.clear();
    for (const StreamPtr& stream : streams) EXPECT_FALSE(ReadU8(*stream));
    EXPECT_OK(open()->Write(AsBytes("again")));
    EXPECT_OK(open()->Write(AsBytes("and again")));
    EXPECT_EQ(peers.size(), 1);
  }
}

}  // namespace
}  // namespace kestrune::mux
