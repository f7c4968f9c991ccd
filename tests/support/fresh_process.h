// Checks of what a process sets up once for good, as its cache file, which must run in a process
// of their own: `test::ExpectPassInAProcessOfItsOwn(Checks)`.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace kestrune::test {

// Runs the checks and ends the process, with their failures on stderr, which the parent shows.
[[noreturn]] inline void RunAndExit(void (*checks)()) {
  testing::TestPartResultArray results;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    checks();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    failed = true;
    std::cerr << result.file_name() << ":" << result.line_number() << ": " << result.message()
              << "\n";
  }
  std::exit(failed ? 1 : 0);
}

// "threadsafe" starts the program afresh for the checks; a plain fork would keep the state, and
// the pool's count of threads that the copy doesn't have.
inline void ExpectPassInAProcessOfItsOwn(void (*checks)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunAndExit(checks), testing::ExitedWithCode(0), "");
}

}  // namespace kestrune::test
