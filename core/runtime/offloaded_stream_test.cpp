#include "core/runtime/offloaded_stream.h"

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune {
namespace {

using test::FailedWith;
using test::Must;

constexpr size_t kQueue = 64 * 1024;

// Bytes that a stream gives before it has nothing more within `wait`.
size_t Drain(Stream& stream, Duration wait) {
  Bytes buffer(64 * 1024);
  size_t total = 0;
  stream.SetReadDeadline(After(wait));
  while (const Result<size_t> count = stream.Read(buffer)) {
    total += *count;
    stream.SetReadDeadline(After(wait));
  }
  stream.SetReadDeadline(kNoDeadline);
  return total;
}

class OffloadedStreamTest : public testing::Test {
 protected:
  // Over a pipe that holds nothing: each byte beneath is the stage's until the far end takes it.
  OffloadedStreamTest() {
    auto [near, far] = Pipe();
    near_ = NewOffloadedStream(near, kQueue);
    far_ = far;
  }

  void Elsewhere(TaskFunction function) { tasks_.Spawn(std::move(function), Placement::kNextLoop); }

  test::LeakCheck leaks_;
  StreamPtr near_;
  StreamPtr far_;
  TaskGroup tasks_;
};

TEST_F(OffloadedStreamTest, KeepsOrderBothWaysWhileBothEndsAreBusy) {
  const Bytes up = test::PatternBytes(3 << 20, 1);
  const Bytes down = test::PatternBytes(3 << 20, 2);
  // Writes and reads of many sizes, both ways at once, each end's reader and writer on loops of
  // their own.
  Elsewhere([&] {
    for (size_t at = 0, step = 1; at < up.size(); at += step, step = step * 7 % 100'003 + 1) {
      step = std::min(step, up.size() - at);
      ASSERT_OK(near_->Write(ByteView(up).subspan(at, step)));
    }
  });
  Elsewhere([&] { ASSERT_OK(far_->Write(down)); });
  Elsewhere([&] { EXPECT_TRUE(Must(ReadBytes(*far_, up.size())) == up); });
  Bytes got;
  std::vector<uint8_t> piece(70'001);
  for (size_t size = 1; got.size() < down.size(); size = size * 5 % piece.size() + 1) {
    const size_t count = Must(near_->Read(MutableBytes(piece).first(size)));
    got.insert(got.end(), piece.begin(), piece.begin() + count);
  }
  EXPECT_TRUE(got == down);
  tasks_.Wait();
}

TEST_F(OffloadedStreamTest, HoldsNoMoreThanItsQueueInEitherDirection) {
  // Nobody reads the far end: writes are taken until the queue and the write under way are full.
  near_->SetWriteDeadline(After(100ms));
  const Bytes piece(4096);
  size_t written = 0;
  while (near_->Write(piece)) written += piece.size();
  EXPECT_GE(written, kQueue);
  EXPECT_LE(written, 2 * kQueue + piece.size());

  // Nobody reads the near end: the stage reads ahead at most its queue and one read.
  const Bytes lots(1 << 20);
  Elsewhere([&] {
    far_->SetWriteDeadline(After(100ms));
    EXPECT_TRUE(FailedWith(far_->Write(lots), kErrTimeout));
  });
  tasks_.Wait();
  const size_t ahead = Drain(*near_, 50ms);
  EXPECT_GE(ahead, kQueue);
  EXPECT_LE(ahead, 2 * kQueue);
}

TEST_F(OffloadedStreamTest, CloseLetsWhatWasWrittenGoFirst) {
  const Bytes data = test::PatternBytes(kQueue);
  ASSERT_OK(near_->Write(data));
  Elsewhere([&] {
    Sleep(20ms);  // the bytes are all still queued when Close begins
    EXPECT_TRUE(Must(ReadAll(*far_, 2 * kQueue)) == data);
  });
  near_->Close();
  tasks_.Wait();
  EXPECT_TRUE(FailedWith(near_->Read(MutableBytes()), kErrClosed));
  EXPECT_TRUE(FailedWith(near_->Write(data), kErrClosed));
}

TEST_F(OffloadedStreamTest, CloseGivesUpOnAPeerThatNeverReads) {
  ASSERT_OK(near_->Write(Bytes(kQueue)));
  Elsewhere([&] { EXPECT_TRUE(FailedWith(ReadU8(*near_), kErrClosed)); });
  Sleep(5ms);
  const TimePoint start = Now();
  near_->Close();
  EXPECT_LT(Now() - start, 3s);
  tasks_.Wait();
}

// A stage says nothing of its own at a stream's end: one that broke lets the peer take what came
// for no whole, either way round, and one that is closed still ends in order.
TEST(OffloadedStream, PassesAnAbortToTheStreamBeneath) {
  const test::LeakCheck leaks;
  for (const bool from_client : {false, true}) {
    for (const test::Ending how : {test::Ending::kClose, test::Ending::kAbort}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, static_cast<int>(how)));
      const auto [near, far] = test::TcpPair();
      EXPECT_OK(test::CheckEndCrosses(*NewOffloadedStream(near), *NewOffloadedStream(far),
                                      from_client, how));
    }
  }
}

TEST_F(OffloadedStreamTest, DroppedItStillDeliversAndLeavesNothingBehind) {
  const size_t buffers = Buffer::CountInUse();
  ASSERT_OK(far_->Write(AsBytes("unread")));  // read ahead, and never taken
  ASSERT_OK(near_->Write(AsBytes("last words")));
  near_.reset();
  EXPECT_EQ(AsText(Must(ReadAll(*far_, 100))), "last words");
  EXPECT_TRUE(test::WaitFor([&] { return Buffer::CountInUse() <= buffers; }));
}

TEST_F(OffloadedStreamTest, AFailureBeneathComesAfterTheBytesBeforeIt) {
  ASSERT_OK(far_->Write(AsBytes("abc")));
  far_->Close();
  EXPECT_EQ(AsText(Must(ReadAll(*near_, 10))), "abc");
  EXPECT_TRUE(FailedWith(near_->Read(MutableBytes()), kErrEof));

  // The write that fails beneath was taken already; one of the next ones reports it.
  Status write;
  for (int i = 0; i < 1000 && write; ++i) {
    write = near_->Write(AsBytes("x"));
    Sleep(1ms);
  }
  EXPECT_TRUE(FailedWith(write, kErrClosedPipe));
  EXPECT_TRUE(FailedWith(near_->CloseWrite(), kErrClosedPipe));
}

TEST_F(OffloadedStreamTest, HalfClosesAfterWhatWasWrittenBeforeIt) {
  const Bytes data = test::PatternBytes(3 * kQueue);
  Elsewhere([&] { EXPECT_TRUE(Must(ReadAll(*far_, data.size())) == data); });
  ASSERT_OK(near_->Write(data));
  EXPECT_OK(near_->CloseWrite());
  tasks_.Wait();
  // The other way is still open.
  ASSERT_OK(far_->Write(AsBytes("reply")));
  EXPECT_EQ(Must(test::ReadText(*near_, 5)), "reply");
}

TEST_F(OffloadedStreamTest, DeadlinesBoundTheWaitsAndLoseNothing) {
  EXPECT_EQ(Must(near_->Read(MutableBytes())), 0u);  // asks for nothing, so waits for nothing
  near_->SetReadDeadline(After(10ms));
  EXPECT_TRUE(FailedWith(near_->WaitReadable(), kErrTimeout));
  EXPECT_TRUE(FailedWith(ReadU8(*near_), kErrTimeout));
  // A deadline moved during a read wakes it.
  near_->SetReadDeadline(kNoDeadline);
  Elsewhere([&] { EXPECT_TRUE(FailedWith(ReadU8(*near_), kErrTimeout)); });
  Sleep(5ms);
  near_->SetReadDeadline(kExpired);
  tasks_.Wait();
  near_->SetReadDeadline(kNoDeadline);
  ASSERT_OK(far_->Write(AsBytes("z")));
  EXPECT_EQ(Must(test::ReadText(*near_, 1)), "z");
}

}  // namespace
}  // namespace kestrune
