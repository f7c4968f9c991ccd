#include "core/Corvane/transport/sudoku/multiplex/session.h"

#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

Bytes Frame(uint8_t type, uint32_t id, ByteView payload) {
  ByteWriter out;
  out.U8(type).U32(id).U32(uint32_t(payload.size())).Put(payload);
  return out.Take();
}

struct RawFrame {
  uint8_t type;
  uint32_t id;
  Bytes payload;
};

RawFrame ReadFrame(Stream& raw) {
  const Bytes header = Must(ReadBytes(raw, 9));
  const size_t size = LoadBigEndian<uint32_t>(ByteView(header).subspan(5));
  return {header[0], LoadBigEndian<uint32_t>(ByteView(header).subspan(1)),
          size > 0 ? Must(ReadBytes(raw, size)) : Bytes()};
}

TEST(MuxSession, OpensNumberedStreamsWithTheirPayload) {
  auto [near, far] = Pipe(1 << 20);
  far->SetReadDeadline(After(10s));
  const auto client = MuxSession::NewClient(near);
  const StreamPtr first = Must(client->OpenStreamWith(AsBytes("example")));
  const StreamPtr second = Must(client->OpenStreamWith({}));
  EXPECT_EQ(HexEncode(Must(ReadBytes(*far, 16))),
            "010000000100000007"
            "6578616d706c65");
  EXPECT_EQ(ReadFrame(*far).id, 2);
  ASSERT_OK(first->Write(PatternBytes(300'000)));
  for (const size_t size : {131072, 131072, 37856}) {
    const RawFrame frame = ReadFrame(*far);
    EXPECT_EQ(frame.type, 2);
    EXPECT_EQ(frame.payload.size(), size);
  }
  ASSERT_OK(far->Write(Frame(3, 1, {})));
  std::array<uint8_t, 4> some;
  EXPECT_TRUE(FailedWith(first->Read(some), kErrEof));
  ASSERT_OK(first->Write(AsBytes("still")));
  EXPECT_EQ(AsText(ReadFrame(*far).payload), "still");
  client->Close();
}

TEST(MuxSession, EndsStreamsAsThePeerSays) {
  auto [near, far] = Pipe(8 << 20);
  const auto server = MuxSession::NewServer(near);
  ASSERT_OK(far->Write(Frame(1, 1, AsBytes("a"))));
  ASSERT_OK(far->Write(Frame(1, 2, AsBytes("b"))));
  ASSERT_OK(far->Write(Frame(1, 3, AsBytes("c"))));
  const StreamPtr reset = Must(server->AcceptStream());
  const StreamPtr flooded = Must(server->AcceptStream());
  const StreamPtr last = Must(server->AcceptStream());
  EXPECT_EQ(AsText(MuxSession::OpenPayload(*flooded)), "b");

  ASSERT_OK(far->Write(Frame(2, 1, AsBytes("data"))));
  ASSERT_OK(far->Write(Frame(4, 1, AsBytes(" boom\n"))));
  std::array<uint8_t, 16> some;
  EXPECT_EQ(Must(reset->Read(some)), 4);
  EXPECT_EQ(ErrorText(reset->Read(some)), "boom");

  const Bytes chunk(200'000, 'x');
  for (int i = 0; i < 21; ++i) ASSERT_OK(far->Write(Frame(2, 2, chunk)));
  far->SetReadDeadline(After(10s));
  RawFrame answer = ReadFrame(*far);
  EXPECT_EQ(answer.type, 4);
  EXPECT_EQ(answer.id, 2);
  EXPECT_EQ(AsText(answer.payload), "mux receive queue full");
  EXPECT_EQ(ReadFrame(*far).type, 3);

  ASSERT_OK(far->Write(Hex("02 00000003 00040001")));
  EXPECT_EQ(ErrorText(ReadBytes(*last, 1)), "invalid mux frame length: 262145");
  EXPECT_TRUE(server->IsClosed());
}

// A stream that broke rather than ended, as a relay's does whose other side was reset, ends with a
// reset after what it wrote, so that the peer takes that for no whole, and one that its user closes
// with the close that it always has.
TEST(MuxSession, ResetsAStreamThatBroke) {
  for (const bool broke : {false, true}) {
    SCOPED_TRACE(broke);
    auto [near, far] = Pipe(1 << 20);
    far->SetReadDeadline(After(10s));
    const auto server = MuxSession::NewServer(near);
    ASSERT_OK(far->Write(Frame(1, 1, {})));
    const StreamPtr stream = Must(server->AcceptStream());
    ASSERT_OK(stream->Write(AsBytes("hi")));
    broke ? stream->Abort() : stream->Close();
    EXPECT_EQ(AsText(ReadFrame(*far).payload), "hi");
    // A reset goes with a close, as every reset of ours does.
    EXPECT_EQ(ReadFrame(*far).type, broke ? 4 : 3);
    if (broke) {
      EXPECT_EQ(ReadFrame(*far).type, 3);
    }
    server->Close();
  }
}

// A peer's reset reads as one after what came before it, whatever its reason, so that a relay
// passes it on as a reset rather than as a close.
TEST(MuxSession, ReadsAPeersResetAsOne) {
  auto [near, far] = Pipe(1 << 20);
  const auto server = MuxSession::NewServer(near);
  ASSERT_OK(far->Write(Frame(1, 1, {})));
  ASSERT_OK(far->Write(Frame(2, 1, AsBytes("hi"))));
  ASSERT_OK(far->Write(Frame(4, 1, {})));
  const StreamPtr stream = Must(server->AcceptStream());
  EXPECT_EQ(Must(ReadText(*stream, 2)), "hi");
  const Result<uint8_t> read = ReadU8(*stream);
  EXPECT_TRUE(FailedWith(read, kErrConnectionReset)) << ErrorText(read);
  EXPECT_EQ(ErrorText(read), "reset");
  server->Close();
}

TEST(MuxSession, AClientRefusesOpensAndACarriersEndIsNoCleanEnd) {
  auto [near, far] = Pipe(1 << 20);
  far->SetReadDeadline(After(10s));
  const auto client = MuxSession::NewClient(near);
  const StreamPtr stream = Must(client->OpenStreamWith({}));
  (void)ReadFrame(*far);
  ASSERT_OK(far->Write(Frame(1, 9, {})));
  const RawFrame refusal = ReadFrame(*far);
  EXPECT_EQ(refusal.type, 4);
  EXPECT_EQ(AsText(refusal.payload), "unexpected open");
  far->Close();
  std::array<uint8_t, 4> some;
  EXPECT_TRUE(FailedWith(stream->Read(some), kErrUnexpectedEof));
}

TEST(MuxSession, LeavesNoTaskBehindOnceDropped) {
  const size_t before = TaskCount();
  {
    auto [near, far] = Pipe(1 << 20);
    const auto server = MuxSession::NewServer(near);
    far->Close();
    EXPECT_FALSE(server->AcceptStream());
  }
  // Well inside the keep-alive's second between two looks.
  EXPECT_TRUE(WaitFor([&] { return TaskCount() <= before; }, 300ms));
}

}  // namespace
}  // namespace kestrune::sudoku
