#include "core/Corvane/common/net/relay.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "core/runtime/buffered_conn.h"
#include "core/runtime/pass_through.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "platform/splice_pipe.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune {
namespace {

using test::Must;

// Counts what goes through it, as the engine's tracker does, also what a relay moved beneath it.
class Counted final : public StreamWrapper, public PassThrough {
 public:
  using StreamWrapper::StreamWrapper;
  PassThrough* AsPassThrough() override { return this; }

  Result<size_t> Read(MutableBytes buffer) override {
    const Result<size_t> count = inner_->Read(buffer);
    if (count) read += *count;
    return count;
  }
  Status Write(ByteView bytes) override {
    TRY(inner_->Write(bytes));
    written += bytes.size();
    return {};
  }
  Status WriteParts(std::span<const ByteView> parts) override {
    TRY(inner_->WriteParts(parts));
    for (const ByteView part : parts) written += part.size();
    return {};
  }
  void PassedIn(size_t count) override { read += count; }
  void PassedOut(size_t count) override { written += count; }

  std::atomic<uint64_t> read = 0;
  std::atomic<uint64_t> written = 0;
};

// A layer that must see every byte, as one that encrypts would: nothing moves beneath it.
class Opaque final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
};

// A framed layer as a download through a proxy meets its end: where the connection beneath ends, a
// read fails with `error`, as one does that is cut mid-frame or whose frame does not check out.
class EndsWith final : public StreamWrapper {
 public:
  EndsWith(StreamPtr inner, Error error)
      : StreamWrapper(std::move(inner)), error_(std::move(error)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    const Result<size_t> count = inner_->Read(buffer);
    if (!count && count.error().Is(kErrEof)) return Fail(error_);
    return count;
  }

 private:
  const Error error_;
};

// Whether the relay reaches the sockets beneath both sides, or has to copy through the layers, and
// the most that it may read at once (0 leaves it to the relay).
enum class Way { kBetweenSockets, kCopied };
struct Setting {
  Way way;
  int max_read_length;
};

constexpr std::string_view kEarly = "early ";

// client <-> relay <-> server, over real sockets, as the engine relays a client: what the inbound
// read ahead waits in a BufferedConn, and the outbound side is counted.
class Relayed : public testing::TestWithParam<Setting> {
 protected:
  Relayed() { SetTCPMaxReadLength(GetParam().max_read_length); }
  ~Relayed() override { SetTCPMaxReadLength(0); }

  static Way way() { return GetParam().way; }
  // Between sockets, reads of the relay's own size move inside the system; small ones are copied,
  // in runs.
  static bool Spliced() { return way() == Way::kBetweenSockets && GetParam().max_read_length == 0; }

  void Start(Context ctx = {}) {
    ctx_ = std::move(ctx);
    relay_.emplace([this](const StreamPtr& conn) {
      StreamPtr left = std::make_shared<BufferedConn>(conn, AsBytes(kEarly));
      const auto counted =
          std::make_shared<Counted>(Must(ConnectTcp({}, origin_->Addr().endpoint())));
      counted_ = counted;
      StreamPtr right = counted;
      if (source_ends_with_) right = std::make_shared<EndsWith>(right, *source_ends_with_);
      if (way() == Way::kCopied) {
        left = std::make_shared<Opaque>(left);
        right = std::make_shared<Opaque>(right);
      }
      const Status ended = RelayContext(ctx_, *left, *right);
      const std::lock_guard lock(mutex_);
      ended_ = ended;
    });
    client_ = Must(ConnectTcp({}, relay_->addr()));
    server_ = Must(origin_->Accept());
  }

  // Sends enough for the relay to take the connection for one that carries bulk.
  void Prime() {
    ASSERT_OK(client_->Write(bulk_));
    EXPECT_EQ(Must(ReadBytes(*server_, kEarly.size() + bulk_.size())).size(),
              kEarly.size() + bulk_.size());
  }

  std::optional<Status> Ended() {
    const std::lock_guard lock(mutex_);
    return ended_;
  }

  test::LeakCheck leaks_;
  const Bytes bulk_ = test::PatternBytes(256 * 1024);
  StreamListenerPtr origin_ = Must(ListenTcp(test::Loopback()));
  Context ctx_;
  // How reads from the server's side fail at its end, where that is no clean end.
  std::optional<Error> source_ends_with_;
  std::shared_ptr<Counted> counted_;
  std::mutex mutex_;
  std::optional<Status> ended_;
  std::optional<test::TcpServer> relay_;
  StreamPtr client_;
  StreamPtr server_;
};

TEST_P(Relayed, SendsBufferedBytesFirstCountsThemAndKeepsAHalfClose) {
  Start();
  ASSERT_OK(WriteParts(*client_, {AsBytes("question"), bulk_}));
  ASSERT_OK(client_->CloseWrite());
  const Bytes question = Must(ReadAll(*server_, 1 << 20));
  EXPECT_EQ(AsText(ByteView(question).first(14)), "early question");
  EXPECT_TRUE(std::ranges::equal(ByteView(question).subspan(14), bulk_));
  ASSERT_OK(WriteParts(*server_, {AsBytes("answer"), bulk_}));
  server_->Close();
  EXPECT_EQ(Must(ReadAll(*client_, 1 << 20)).size(), 6 + bulk_.size());
  ASSERT_TRUE(test::WaitFor([&] { return Ended().has_value(); }));
  EXPECT_OK(*Ended());
  EXPECT_EQ(counted_->written, question.size());
  EXPECT_EQ(counted_->read, 6 + bulk_.size());
}

TEST_P(Relayed, AStoppedReaderStopsTheWriterAndEveryByteIsCounted) {
  Start();
  const Bytes block = test::PatternBytes(128 * 1024);
  size_t sent = 0;
  for (client_->SetWriteDeadline(After(500ms)); client_->Write(block);) sent += block.size();
  EXPECT_LT(sent, 64u << 20);
  // Bytes in flight between sockets are held in a buffer only where they are copied.
  EXPECT_LE(Buffer::CountInUse(), Spliced() ? 0u : 1u);

  server_->SetReadDeadline(After(test::kPatience));
  const Bytes got = Must(ReadBytes(*server_, kEarly.size() + sent));
  EXPECT_EQ(AsText(ByteView(got).first(kEarly.size())), kEarly);
  EXPECT_TRUE(std::ranges::equal(ByteView(got).subspan(kEarly.size(), block.size()), block));
  // The write that timed out may have sent some of its block.
  client_->Close();
  const size_t rest = Must(ReadAll(*server_, block.size())).size();
  server_->Close();
  EXPECT_EQ(counted_->written, kEarly.size() + sent + rest);
  EXPECT_TRUE(test::WaitFor([&] { return Ended().has_value() && Buffer::CountInUse() == 0; }));
}

TEST_P(Relayed, EndsAtItsDeadlineAndWhenCancelled) {
  for (const bool cancel : {false, true}) {
    CancelSource source;
    // Far enough off for the bytes to get through first on a busy machine: under Wine, 256 KiB in
    // 4096-byte reads beside a full test run took longer than 200 ms.
    Start(cancel ? source.context() : Context().WithTimeout(2s));
    // Bytes first, so that the relay waits with whatever it holds for them.
    Prime();
    if (cancel) source.Cancel();
    ASSERT_TRUE(test::WaitFor([&] { return Ended().has_value(); }));
    EXPECT_TRUE(test::FailedWith(*Ended(), cancel ? kErrCanceled : kErrDeadlineExceeded));
    EXPECT_FALSE(ReadU8(*client_));
    EXPECT_FALSE(ReadU8(*server_));
    relay_.reset();
    ended_.reset();
  }
}

// Between sockets, an idle relay holds one task: the way back waits without one. It still hears
// bytes, and goes on after the other way has ended, until the connection is closed from outside, as
// the page of connections does.
TEST_P(Relayed, WhileIdleHoldsOneTaskAndStillHearsEverything) {
  // A task that has just ended, such as the leak check's, leaves the count a moment later.
  size_t before = TaskCount();
  while (test::WaitFor([&] { return TaskCount() < before; }, 50ms)) before = TaskCount();
  Start();
  Prime();
  // The server's accept loop, and the relay.
  const size_t relaying = way() == Way::kBetweenSockets ? 2 : 3;
  EXPECT_TRUE(test::WaitFor([&] { return TaskCount() == before + relaying; }));
  ASSERT_OK(server_->Write(AsBytes("late")));
  EXPECT_EQ(Must(test::ReadText(*client_, 4)), "late");
  EXPECT_TRUE(test::WaitFor([&] { return TaskCount() == before + relaying; }));

  ASSERT_OK(client_->CloseWrite());
  EXPECT_TRUE(test::FailedWith(ReadU8(*server_), kErrEof));
  ASSERT_OK(server_->Write(AsBytes("after")));
  EXPECT_EQ(Must(test::ReadText(*client_, 5)), "after");
  EXPECT_FALSE(Ended().has_value());

  counted_->Close();
  EXPECT_FALSE(ReadU8(*client_));
  ASSERT_TRUE(test::WaitFor([&] { return Ended().has_value(); }));
  EXPECT_OK(*Ended());
  EXPECT_EQ(counted_->read, 9u);
}

// Bulk both ways, and then quiet: a relay that sits idle holds its sockets and nothing more, not
// even a pipe through which bulk went, since the system counts one against the user's share of
// pipe memory for as long as it is open. When bulk comes back, it moves as before.
TEST_P(Relayed, WhileIdleAfterBulkHoldsNothingButItsSockets) {
  Start();
  EXPECT_EQ(Must(test::ReadText(*server_, kEarly.size())), kEarly);
  const size_t open = test::DescriptorCount();
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_OK(client_->Write(bulk_));
    ASSERT_OK(server_->Write(bulk_));
    EXPECT_TRUE(Must(ReadBytes(*server_, bulk_.size())) == bulk_);
    EXPECT_TRUE(Must(ReadBytes(*client_, bulk_.size())) == bulk_);
    EXPECT_TRUE(test::WaitFor([&] { return test::DescriptorCount() == open; }))
        << test::DescriptorCount() - open << " more";
  }
}

// A reset is passed on as one to a socket that the relay sees, so that what came before it is not
// taken for the whole of it; beneath a layer that it cannot see through, a close ends it.
TEST_P(Relayed, AResetEndsTheOtherSide) {
  Start();
  Prime();
  FindUpstream<SocketStream>(*client_)->Abort();
  const Result<uint8_t> read = ReadU8(*server_);
  if (way() == Way::kBetweenSockets) {
    EXPECT_TRUE(test::FailedWith(read, kErrConnectionReset)) << test::ErrorText(read);
  } else {
    EXPECT_FALSE(read);
  }
}

// A download whose source broke in any way, cut short or failing a check, ends as one that broke,
// so that the program takes what came for no whole of it; only where the relay or its owner ended
// the source, or the source came to its end, does its program see a clean end.
TEST_P(Relayed, ASourceThatBrokeEndsTheOtherSideAsBroken) {
  const std::pair<Error, bool> cases[] = {
      {kErrUnexpectedEof, true},
      {Error("decrypt chunk: message authentication failed"), true},
      {Error("unknown frame type 7"), true},
      {kErrEof, false},
      {kErrClosed, false},
      {kErrClosedPipe, false},
      {kErrTimeout, false},
      {kErrCanceled, false},
      {kErrDeadlineExceeded, false},
  };
  for (const auto& [error, broke] : cases) {
    SCOPED_TRACE(error.text());
    source_ends_with_ = error;
    Start();
    // Read, so that the server's close is no reset.
    EXPECT_EQ(Must(test::ReadText(*server_, kEarly.size())), kEarly);
    ASSERT_OK(server_->Write(AsBytes("partial")));
    EXPECT_EQ(Must(test::ReadText(*client_, 7)), "partial");
    server_->Close();
    const Result<uint8_t> read = ReadU8(*client_);
    // Beneath a layer that it cannot see through, the relay can only close.
    EXPECT_TRUE(test::FailedWith(
        read, broke && way() == Way::kBetweenSockets ? kErrConnectionReset : kErrEof))
        << test::ErrorText(read);
    client_->Close();
    ASSERT_TRUE(test::WaitFor([&] { return Ended().has_value(); }));
    relay_.reset();
    ended_.reset();
  }
}

// Relays that end every which way, mid-flow too, leave no descriptor behind (see leaks_). The
// server resets only once it has read everything, so that the relay is never left waiting to write
// then.
TEST_P(Relayed, ManyRelaysLeaveNothingOpen) {
  for (int turn = 0; turn < 24; ++turn) {
    Start();
    Prime();
    switch (turn % 3) {
      case 0:  // the client resets while bytes are in flight
        ASSERT_OK(client_->Write(bulk_));
        FindUpstream<SocketStream>(*client_)->Abort();
        break;
      case 1:  // the server resets
        FindUpstream<SocketStream>(*server_)->Abort();
        client_->SetReadDeadline(After(test::kPatience));
        EXPECT_FALSE(ReadU8(*client_));
        break;
      default:  // both end in order
        ASSERT_OK(client_->Write(bulk_));
        ASSERT_OK(client_->CloseWrite());
        EXPECT_EQ(Must(ReadAll(*server_, 1 << 20)).size(), bulk_.size());
        server_->Close();
    }
    ASSERT_TRUE(test::WaitFor([&] { return Ended().has_value(); })) << "turn " << turn;
    client_->Close();
    server_->Close();
    relay_.reset();
    ended_.reset();
  }
}

// Where the system can't splice, a relay between sockets copies its reads of the relay's own size
// as one through layers does, and that way alone is there to prove. Reads of 4 KiB, as the app asks
// for, take many turns for each write, or many reads for each run.
std::vector<Setting> Settings() {
  std::vector<Setting> settings;
  for (const int length : {0, 4096}) {
    if (length > 0 || platform::SplicePipe::Open(1).has_value()) {
      settings.push_back({Way::kBetweenSockets, length});
    }
    settings.push_back({Way::kCopied, length});
  }
  return settings;
}

INSTANTIATE_TEST_SUITE_P(Ways, Relayed, testing::ValuesIn(Settings()), [](const auto& info) {
  const std::string way = info.param.way == Way::kBetweenSockets ? "BetweenSockets" : "Copied";
  return info.param.max_read_length == 0
             ? way
             : fmt::format("{}In{}ByteReads", way, info.param.max_read_length);
});

// A connection that broke while the relay wrote to it, as a socket tells of it: the write fails
// with a reset or a time-out, and a read, which waited for input till then, finds the end, since
// the system tells of the failure only once.
class BrokeWhileWritten final : public StreamWrapper {
 public:
  BrokeWhileWritten(StreamPtr inner, Error failure)
      : StreamWrapper(std::move(inner)), failure_(std::move(failure)) {}

  Status WaitReadable() override {
    broke_.Wait();
    return {};
  }
  Result<size_t> Read(MutableBytes) override {
    broke_.Wait();
    return Fail(kErrEof);
  }
  Status Write(ByteView) override {
    broke_.Set();
    return Fail(failure_);
  }
  Status WriteParts(std::span<const ByteView>) override { return Write({}); }

 private:
  const Error failure_;
  Event broke_;
};

// Tells how the relay ended it.
class Told final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  void Abort() override {
    aborted = true;
    Close();
  }

  std::atomic<bool> aborted = false;
};

// The other side is told that the connection broke, not that what came from the broken one ended
// in order, which its peer would take for the whole.
TEST(Relay, AConnectionThatBrokeWhileWrittenToIsPassedOnAsBroken) {
  for (const ErrorCode failure : {kErrConnectionReset, kErrConnectionTimedOut}) {
    const auto [left, program] = Pipe();
    const auto [right, server] = Pipe(1);
    BrokeWhileWritten broken(left, Error(failure));
    Told told(right);
    EXPECT_OK(server->Write(AsBytes("d")));
    Relay(broken, told);
    EXPECT_TRUE(told.aborted) << failure.text;
  }
}

TEST(Relay, EndsWithItsContext) {
  const auto [left, client] = Pipe();
  const auto [right, server] = Pipe();
  const Status ended = RelayContext(Context().WithTimeout(5ms), *left, *right);
  EXPECT_TRUE(test::FailedWith(ended, kErrDeadlineExceeded));
  EXPECT_TRUE(test::FailedWith(ReadU8(*client), kErrEof));
}

}  // namespace
}  // namespace kestrune
