#include "core/Corvane/transport/sudoku/obfs/httpmask/half_pipe.h"

#include <functional>

#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "tests/support/result_matchers.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

// Runs `write` on a task of its own, which must hand "0123456789" over, and reads it four bytes at
// a time: no read ends on an empty piece, nor is handed one, and nothing is held back.
void ExpectReadInFours(HalfPipeConn& reader, const std::function<Status()>& write) {
  TaskGroup tasks;
  Event written;
  tasks.Spawn([&] {
    EXPECT_OK(write());
    written.Set();
  });
  std::array<uint8_t, 4> piece;
  std::string got;
  for (const size_t size : {4, 4, 2}) {
    EXPECT_EQ(Must(reader.Read(piece)), size);
    got.append(AsText(ByteView(piece).first(size)));
  }
  EXPECT_EQ(got, "0123456789");
  ASSERT_OK(written.Wait(Context().WithTimeout(10s)));
}

TEST(HalfPipe, HandsOverEveryByteWithoutBuffering) {
  auto [a, b] = NewHalfPipe();
  ExpectReadInFours(*b, [a = a] { return a->Write(AsBytes("0123456789")); });

  // An empty write still meets a reader.
  TaskGroup tasks;
  tasks.Spawn([a = a] { EXPECT_OK(a->Write({})); });
  std::array<uint8_t, 4> piece;
  EXPECT_EQ(Must(b->Read(piece)), 0u);
}

TEST(HalfPipe, ReadsAcrossTheEdgesOfAWritesPieces) {
  auto [a, b] = NewHalfPipe();
  ExpectReadInFours(*b, [a = a] {
    return WriteParts(*a, {AsBytes("012"), {}, AsBytes("3456"), AsBytes("789"), {}});
  });
}

TEST(HalfPipe, ClosesEachSideOnItsOwn) {
  auto [a, b] = NewHalfPipe();
  ASSERT_OK(a->CloseWrite());
  std::array<uint8_t, 8> buffer;
  EXPECT_TRUE(FailedWith(b->Read(buffer), kErrEof));
  EXPECT_TRUE(FailedWith(a->Write(AsBytes("x")), kErrClosedPipe));
  TaskGroup tasks;
  tasks.Spawn([b = b] { EXPECT_OK(b->Write(AsBytes("back"))); });
  EXPECT_EQ(AsText(ByteView(buffer).first(Must(a->Read(buffer)))), "back");

  // Closing A's reading side fails B's blocked write, after what A took of it.
  Event failed;
  tasks.Spawn([&, b = b] {
    EXPECT_TRUE(FailedWith(b->Write(AsBytes("0123456789")), kErrClosedPipe));
    failed.Set();
  });
  std::array<uint8_t, 4> piece;
  EXPECT_EQ(AsText(ByteView(piece).first(Must(a->Read(piece)))), "0123");
  a->CloseRead();
  ASSERT_OK(failed.Wait(Context().WithTimeout(10s)));
  EXPECT_TRUE(FailedWith(a->Read(piece), kErrClosedPipe));
}

TEST(HalfPipe, DeadlinesWakeAndFailUntilMoved) {
  auto [a, b] = NewHalfPipe();
  std::array<uint8_t, 4> piece;
  b->SetReadDeadline(Now() - 1s);
  EXPECT_TRUE(FailedWith(b->Read(piece), kErrTimeout));
  b->SetReadDeadline(kNoDeadline);
  TaskGroup tasks;
  tasks.Spawn([a = a] {
    Sleep(30ms);
    EXPECT_OK(a->Write(AsBytes("ok")));
  });
  EXPECT_EQ(Must(b->Read(piece)), 2u);

  a->SetWriteDeadline(After(30ms));
  EXPECT_TRUE(FailedWith(a->Write(AsBytes("nobody reads")), kErrTimeout));
  EXPECT_TRUE(FailedWith(a->Write(AsBytes("still past")), kErrTimeout));

  // Dropping an end closes it.
  a.reset();
  EXPECT_TRUE(FailedWith(b->Read(piece), kErrEof));
  EXPECT_TRUE(FailedWith(b->Write(AsBytes("x")), kErrClosedPipe));
}

}  // namespace
}  // namespace kestrune::sudoku
