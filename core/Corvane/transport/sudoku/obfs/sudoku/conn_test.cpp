#include "core/Corvane/transport/sudoku/obfs/sudoku/conn.h"

#include <thread>

#include "base/scope_exit.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

struct Written {
  std::shared_ptr<ScriptedStream> wire = std::make_shared<ScriptedStream>();
};

TablePtr Ascii() {
  static const TablePtr table = Must(Table::NewWithCustom("k", "prefer_ascii", ""));
  return table;
}
TablePtr Entropy() {
  static const TablePtr table = Must(Table::NewWithCustom("k", "prefer_entropy", "xpxvvpvv"));
  return table;
}

TEST(SudokuConn, DecodesWhateverWayTheBytesArrive) {
  const Bytes plain = PatternBytes(600);
  for (const TablePtr& table : {Ascii(), Entropy()}) {
    Written out;
    SudokuConn writer(out.wire, table, 20, 60, false);
    ASSERT_OK(writer.Write(plain));
    ASSERT_OK(writer.Write(AsBytes("tail")));
    Bytes expected = plain;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    const Decoder decode = [&](StreamPtr wire) -> Result<StreamPtr> {
      return std::make_shared<SudokuConn>(std::move(wire), table, 0, 0, false);
    };
    EXPECT_OK(CheckDecoder(decode, out.wire->written(), expected));
  }
}

// A large write goes out as pieces encoded side by side, which must come back whole and in order.
TEST(SudokuConn, CarriesWritesOfManyPiecesInOrder) {
  for (const size_t size : {size_t{16 << 10} * 3 + 1, size_t{300'000}}) {
    const Bytes plain = PatternBytes(size);
    Written out;
    SudokuConn writer(out.wire, Entropy(), 10, 30, false);
    ASSERT_OK(writer.Write(plain));
    ASSERT_OK(writer.Write(plain));
    SudokuConn reader(std::make_shared<ScriptedStream>(out.wire->written()), Entropy(), 0, 0,
                      false);
    EXPECT_EQ(Must(ReadBytes(reader, size)), plain) << size;
    EXPECT_EQ(Must(ReadBytes(reader, size)), plain) << size;
  }
}

// The pieces that no other loop has begun are encoded by the writer itself, so that a write goes
// out while every other loop is held up by work of its own, and the writes that follow leave no
// more tasks waiting for those loops than two writes' pieces.
TEST(SudokuConn, AWriteWaitsForNoBusyLoop) {
  std::atomic<bool> released = false;
  std::atomic<size_t> held = 0;
  TaskGroup holders;
  const ScopeExit release([&] {
    released = true;
    holders.Wait();
  });
  for (size_t loop = 0; loop < LoopCount(); ++loop) {
    ASSERT_TRUE(holders.Spawn(
        [&] {
          ++held;
          while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        Placement::kNextLoop));
  }
  for (int waited = 0; waited < 1000 && held < LoopCount(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Should the write wait for the loops after all, they are let go in the end.
  std::jthread bound([&](std::stop_token stop) {
    for (int waited = 0; waited < 300 && !stop.stop_requested(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    released = true;
  });

  const Bytes plain = PatternBytes(300'000);
  const int64_t pieces = (int64_t(plain.size()) + (16 << 10) - 1) / (16 << 10);
  const int64_t tasks = int64_t(TaskCount());
  Written out;
  SudokuConn writer(out.wire, Entropy(), 10, 30, false);
  constexpr int kWrites = 8;
  for (int write = 0; write < kWrites; ++write) ASSERT_OK(writer.Write(plain));
  EXPECT_FALSE(released);
  EXPECT_LE(int64_t(TaskCount()) - tasks, 2 * pieces);
  SudokuConn reader(std::make_shared<ScriptedStream>(out.wire->written()), Entropy(), 0, 0, false);
  for (int write = 0; write < kWrites; ++write) {
    EXPECT_EQ(Must(ReadBytes(reader, plain.size())), plain);
  }
}

TEST(SudokuConn, KeepsWhatDidNotFitAndRefusesStrangeGroups) {
  Written out;
  ASSERT_OK(SudokuConn(out.wire, Ascii(), 0, 0, false).Write(AsBytes("abc")));
  EXPECT_EQ(out.wire->written().size(), 12);
  const auto wire = std::make_shared<ScriptedStream>(out.wire->written());
  SudokuConn reader(wire, Ascii(), 0, 0, false);
  std::array<uint8_t, 1> one;
  EXPECT_EQ(Must(reader.Read(one)), 1);
  EXPECT_EQ(wire->unread(), 0);
  EXPECT_EQ(Must(reader.Read(one)), 1);
  EXPECT_EQ(Must(reader.Read(one)), 1);
  EXPECT_EQ(one[0], 'c');
  EXPECT_TRUE(FailedWith(reader.Read(one), kErrEof));

  SudokuConn strange(std::make_shared<ScriptedStream>(AsBytes("@@@@")), Ascii(), 0, 0, false);
  EXPECT_TRUE(FailedWith(strange.Read(one), kErrMapMiss));
}

// What was decoded around a group that is none of ours is no data, whoever reads again.
TEST(SudokuConn, AStrangeGroupFailsEveryReadAfterIt) {
  Written out;
  SudokuConn writer(out.wire, Ascii(), 0, 0, false);
  ASSERT_OK(writer.Write(AsBytes("ab")));
  Bytes wire = out.wire->written();
  Append(wire, AsBytes("@@@@"));
  ASSERT_OK(writer.Write(AsBytes("cd")));
  Append(wire, ByteView(out.wire->written()).subspan(8));
  for (const size_t size : {size_t{1}, size_t{64}}) {
    SudokuConn reader(std::make_shared<ScriptedStream>(wire), Ascii(), 0, 0, false);
    Bytes buffer(size);
    EXPECT_TRUE(FailedWith(reader.Read(buffer), kErrMapMiss)) << size;
    EXPECT_OK(reader.WaitReadable());
    for (int again = 0; again < 3; ++again) {
      EXPECT_TRUE(FailedWith(reader.Read(buffer), kErrMapMiss)) << size;
    }
  }
}

TEST(SudokuConn, RecordsTheRawBytesUntilToldToStop) {
  Written out;
  ASSERT_OK(SudokuConn(out.wire, Ascii(), 50, 50, false).Write(PatternBytes(100)));
  const auto wire = std::make_shared<ScriptedStream>(out.wire->written());
  SudokuConn reader(WithFaults(wire, {.max_read = 37}), Ascii(), 0, 0, true);
  std::array<uint8_t, 10> some;
  ASSERT_OK(reader.Read(some));
  const Bytes& sent = out.wire->written();
  EXPECT_EQ(reader.Recorded(), Bytes(sent.begin(), sent.begin() + 37));
  reader.StopRecording();
  ASSERT_OK(reader.Read(some));
  EXPECT_TRUE(reader.Recorded().empty());
}

TEST(SudokuConn, StopsRecordingPaddingAtItsLimitWithNothingLost) {
  const Bytes padding(kMaxRecorded + 100, ' ');
  const auto wire = std::make_shared<ScriptedStream>(padding);
  SudokuConn reader(wire, Ascii(), 0, 0, true);
  std::array<uint8_t, 16> some;
  EXPECT_TRUE(FailedWith(reader.Read(some), kErrRecordLimit));
  EXPECT_EQ(reader.Recorded().size() + wire->unread(), padding.size());
}

TEST(PackedConn, SendsTheByteFFAsDescribed) {
  Written out;
  PackedConn writer(out.wire, Ascii(), 0, 0);
  ASSERT_OK(writer.Write(Bytes{0xff}));
  const Bytes& sent = out.wire->written();
  std::string groups;
  for (const uint8_t byte : sent) {
    if (Ascii()->layout().IsHint(byte)) groups += fmt::format("{:02x} ", byte);
  }
  EXPECT_EQ(groups, "0a 70 ");
  EXPECT_EQ(sent.back(), 0x3f);
  EXPECT_GE(sent.size(), 4);
  EXPECT_LE(sent.size(), 6);
  EXPECT_TRUE(Ascii()->layout().padding_pool.front() <= sent[0] && sent[0] < 0x3f);
}

TEST(PackedConn, MarksOnlyPartialGroupsAndDecodesEveryCut) {
  for (const auto& [size, marked] : {std::pair{3, false}, {1, true}, {2, true}, {17, true}}) {
    Written out;
    PackedConn writer(out.wire, Entropy(), 0, 0);
    ASSERT_OK(writer.Write(PatternBytes(size)));
    const Bytes& sent = out.wire->written();
    const uint8_t marker = Entropy()->layout().pad_marker;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), marker) > 0, marked) << size;
  }
  const Bytes plain = PatternBytes(1000);
  for (const TablePtr& table : {Ascii(), Entropy()}) {
    Written out;
    PackedConn writer(out.wire, table, 10, 90);
    ASSERT_OK(writer.Write(ByteView(plain).first(1)));
    ASSERT_OK(writer.Write(ByteView(plain).subspan(1)));
    ASSERT_OK(writer.Flush());
    const Decoder decode = [&](StreamPtr wire) -> Result<StreamPtr> {
      return std::make_shared<PackedConn>(std::move(wire), table, 0, 0);
    };
    EXPECT_OK(CheckDecoder(decode, out.wire->written(), plain));
  }
}

TEST(ServerDownlink, FlushesOnlyWhenPacked) {
  const auto raw = std::make_shared<ScriptedStream>();
  EXPECT_TRUE(NewServerDownlinkWriter(raw, Ascii(), 0, 0, true).closers.empty());
  const DownlinkWriter packed = NewServerDownlinkWriter(raw, Ascii(), 0, 0, false);
  ASSERT_EQ(packed.closers.size(), 1);
  ASSERT_OK(packed.writer->Write(AsBytes("ab")));
  const size_t before = raw->written().size();
  ASSERT_OK(packed.closers[0]());
  EXPECT_EQ(raw->written().size(), before);
}

// Closing while a write waits on a peer that never reads: the packed downlink's flush, which takes
// the writer's turn, gives up after a while with that write, and the connection closes.
TEST(ServerDownlink, ClosesWhileAWriteWaitsOnAPeerThatNeverReads) {
  auto [near, far] = Pipe(4096);
  const DownlinkWriter downlink = NewServerDownlinkWriter(near, Ascii(), 0, 0, false);
  const auto conn = std::make_shared<SplitConn>(near, std::make_shared<ScriptedStream>(),
                                                downlink.writer, downlink.closers);
  const ClosedDuringWrite closed =
      CloseDuringWrite(*conn, [&] { return conn->Write(PatternBytes(100'000)); });
  EXPECT_LT(closed.close_took, 3s);
  EXPECT_FALSE(closed.written);
}

}  // namespace
}  // namespace kestrune::sudoku
