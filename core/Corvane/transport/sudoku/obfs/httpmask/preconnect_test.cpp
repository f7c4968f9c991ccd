#include "core/Corvane/transport/sudoku/obfs/httpmask/preconnect.h"

#include <atomic>

#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

TEST(PreconnectPool, HandsOutPreparedSocketsThenDialsAfresh) {
  std::atomic<int> dials = 0;
  std::vector<StreamPtr> far_ends;
  std::mutex mutex;
  const auto pool = std::make_shared<PreconnectPool>(
      [&](const Context&, const NetAddr&) -> Result<StreamPtr> {
        ++dials;
        auto [near, far] = Pipe();
        const std::lock_guard lock(mutex);
        far_ends.push_back(far);
        return near;
      },
      NetAddr::FromHost("example.com", 80));
  pool->Fill(3);
  ASSERT_TRUE(WaitFor([&] { return dials == 3; }));
  for (int i = 0; i < 3; ++i) ASSERT_OK(pool->Take({}));
  EXPECT_EQ(dials, 3);
  ASSERT_OK(pool->Take({}));
  EXPECT_EQ(dials, 4);

  pool->Fill(PreconnectPool::kProcessLimit + 10);
  EXPECT_TRUE(WaitFor([&] { return dials == 4 + int(PreconnectPool::kProcessLimit); }));
  pool->Close();
  pool->Fill(1);
  EXPECT_TRUE(WaitFor([&] { return dials == 5 + int(PreconnectPool::kProcessLimit); }));
}

}  // namespace
}  // namespace kestrune::sudoku
