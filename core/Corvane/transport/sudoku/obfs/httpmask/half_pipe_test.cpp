#include "core/Corvane/transport/sudoku/obfs/httpmask/half_pipe.h"

#include <atomic>
#include <functional>

#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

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
  EXPECT_OK(written.Wait(Context().WithTimeout(10s)));
  tasks.Wait();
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
  EXPECT_OK(failed.Wait(Context().WithTimeout(10s)));
  EXPECT_TRUE(FailedWith(a->Read(piece), kErrClosedPipe));
  tasks.Wait();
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

// A half pipe whose reader lends a sink that passes each write on to `out`, where `seen` reads it.
struct LentPipe {
  explicit LentPipe(size_t buffer = 1 << 20) {
    std::tie(writer, reader) = NewHalfPipe();
    std::tie(out, seen) = Pipe(buffer);
  }
  PipeSink Sink() {
    return {*out, [this](std::span<const ByteView> parts) {
              ++writes;
              return out->WriteParts(parts);
            }};
  }
  std::string Seen() {
    (void)out->CloseWrite();
    return std::string(AsText(Must(ReadAll(*seen, 1 << 20))));
  }

  HalfPipePtr writer, reader;
  StreamPtr out, seen;
  // Counted by the writers' tasks, and read by the test as they go on.
  std::atomic<int> writes = 0;
};

TEST(HalfPipe, LendsTheReadersSinkToTheWriters) {
  LentPipe pipe;
  TaskGroup tasks;
  tasks.Spawn([&] {
    // Written before the reader lends, and so waiting for it, and then on into the sink.
    EXPECT_OK(pipe.writer->Write(AsBytes("0123")));
    EXPECT_OK(pipe.writer->Write({}));
    EXPECT_OK(WriteParts(*pipe.writer, {AsBytes("45"), {}, AsBytes("6789")}));
    EXPECT_OK(pipe.writer->CloseWrite());
  });
  Sleep(30ms);
  const PipeSink sink = pipe.Sink();
  EXPECT_TRUE(FailedWith(pipe.reader->Lend(sink, 10s), kErrEof));
  EXPECT_EQ(pipe.Seen(), "0123456789");
  EXPECT_EQ(pipe.writes, 2);  // the empty write passed it by
  tasks.Wait();

  // With no writes for a while, a lend ends, and the next reader reads as before.
  LentPipe idle;
  const PipeSink idle_sink = idle.Sink();
  EXPECT_TRUE(FailedWith(idle.reader->Lend(idle_sink, 30ms), kErrTimeout));
  ExpectReadInFours(*idle.reader, [&] { return idle.writer->Write(AsBytes("0123456789")); });
}

// A lend's idle time runs from the end of the last write in its sink: writes that come sooner keep
// it, and one that takes longer in the sink is waited for, and the idle time counted from its end.
TEST(HalfPipe, KeepsALendWhileWritesComeWithinItsIdleTime) {
  LentPipe pipe;
  TaskGroup tasks;
  tasks.Spawn([&] {
    for (int i = 0; i < 8; ++i) {
      EXPECT_OK(pipe.writer->Write(AsBytes(std::to_string(i))));
      Sleep(30ms);
    }
    EXPECT_OK(pipe.writer->CloseWrite());
  });
  const PipeSink sink = pipe.Sink();
  EXPECT_TRUE(FailedWith(pipe.reader->Lend(sink, 60ms), kErrEof));
  EXPECT_EQ(pipe.Seen(), "01234567");

  LentPipe slow;
  const PipeSink slow_sink{*slow.out, [&](std::span<const ByteView> parts) {
                             Sleep(150ms);
                             return slow.out->WriteParts(parts);
                           }};
  tasks.Spawn([&] { EXPECT_OK(slow.writer->Write(AsBytes("x"))); });
  Event ended;
  tasks.Spawn([&] {
    const TimePoint start = Now();
    EXPECT_TRUE(FailedWith(slow.reader->Lend(slow_sink, 60ms), kErrTimeout));
    EXPECT_GE(Now() - start, 200ms);
    ended.Set();
  });
  // Should the lend miss the end of the write, the reader's close ends it.
  if (!ended.Wait(Context().WithTimeout(10s))) slow.reader->Close();
  tasks.Wait();
  EXPECT_EQ(slow.Seen(), "x");
}

TEST(HalfPipe, EndsALendWhenItsSinkFailsOrALaterReaderTakesOver) {
  LentPipe failing;
  const PipeSink broken{*failing.out,
                        [](std::span<const ByteView>) -> Status { return Fail(kErrClosed); }};
  TaskGroup tasks;
  tasks.Spawn([&] { EXPECT_TRUE(FailedWith(failing.writer->Write(AsBytes("x")), kErrClosed)); });
  EXPECT_TRUE(FailedWith(failing.reader->Lend(broken, 10s), kErrClosed));

  LentPipe pipe;
  LentPipe later;  // only its sink
  const PipeSink first = pipe.Sink(), second = later.Sink();
  Event first_ended;
  tasks.Spawn([&] {
    EXPECT_TRUE(FailedWith(pipe.reader->Lend(first, 10s), kErrLentElsewhere));
    first_ended.Set();
  });
  Sleep(30ms);
  tasks.Spawn([&] {
    ASSERT_OK(first_ended.Wait(Context().WithTimeout(10s)));
    EXPECT_OK(pipe.writer->Write(AsBytes("late")));
    EXPECT_OK(pipe.writer->CloseWrite());
  });
  EXPECT_TRUE(FailedWith(pipe.reader->Lend(second, 10s), kErrEof));
  EXPECT_EQ(later.Seen(), "late");
  EXPECT_EQ(pipe.Seen(), "");
  tasks.Wait();
}

TEST(HalfPipe, WakesAWriteInTheSinkByItsDeadlineOrAClose) {
  // Nobody reads what the sink writes, so its writes wait.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "deadline");
    LentPipe pipe(0);
    const PipeSink sink = pipe.Sink();
    TaskGroup tasks;
    Event lend_ended;
    tasks.Spawn([&] {
      EXPECT_TRUE(FailedWith(pipe.reader->Lend(sink, 10s), kErrTimeout));
      lend_ended.Set();
    });
    Sleep(30ms);
    if (close) {
      tasks.Spawn([&] {
        Sleep(30ms);
        pipe.writer->Close();
      });
      EXPECT_TRUE(FailedWith(pipe.writer->Write(AsBytes("stuck")), kErrClosedPipe));
    } else {
      pipe.writer->SetWriteDeadline(After(30ms));
      EXPECT_TRUE(FailedWith(pipe.writer->Write(AsBytes("stuck")), kErrTimeout));
    }
    EXPECT_EQ(pipe.writes, 1);
    EXPECT_OK(lend_ended.Wait(Context().WithTimeout(10s)));
    tasks.Wait();
  }
}

// A later reader takes over while a write waits in the first one's sink: that write still wakes by
// its deadline, or when the reading side closes, as the session's reaper closes it.
TEST(HalfPipe, WakesAWriteInTheSinkOfALendTakenOver) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "deadline");
    LentPipe pipe(0);
    LentPipe later;  // only its sink
    const PipeSink first = pipe.Sink(), second = later.Sink();
    TaskGroup tasks;
    Event first_ended, second_ended;
    tasks.Spawn([&] {
      EXPECT_TRUE(FailedWith(pipe.reader->Lend(first, 10s), kErrLentElsewhere));
      first_ended.Set();
    });
    tasks.Spawn([&] { EXPECT_FALSE(pipe.writer->Write(AsBytes("stuck"))); });
    ASSERT_TRUE(WaitFor([&] { return pipe.writes == 1; }));
    tasks.Spawn([&] {
      EXPECT_FALSE(pipe.reader->Lend(second, 10s));
      second_ended.Set();
    });
    Sleep(30ms);  // for the first lend to end, with its write still in the sink
    if (close) {
      pipe.reader->Close();
    } else {
      pipe.writer->SetWriteDeadline(After(30ms));
      ASSERT_OK(first_ended.Wait(Context().WithTimeout(10s)));
      pipe.writer->Close();
    }
    ASSERT_OK(first_ended.Wait(Context().WithTimeout(10s)));
    ASSERT_OK(second_ended.Wait(Context().WithTimeout(10s)));
    EXPECT_EQ(pipe.writes, 1);
    EXPECT_EQ(later.writes, 0);
    tasks.Wait();
  }
}

}  // namespace
}  // namespace kestrune::sudoku
