#include "platform/child_process.h"

#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

TEST(ChildProcess, DigestsAndNamesOfPrograms) {
  const test::TempDir dir;
  EXPECT_EQ(Must(FileSha256(dir.Write("abc", "abc").string())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(FileSha256((dir / "missing").string()));
  EXPECT_EQ(OwnExecutable(), Must(ExecutablePath()).string());
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ChildRunning(999999));
}

}  // namespace
}  // namespace kestrune::platform
