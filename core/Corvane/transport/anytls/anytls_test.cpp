#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/transport/anytls/client.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::anytls {
namespace {

using namespace test;

Bytes Frame(Command command, uint32_t id, std::string_view payload = {}) {
  ByteWriter out;
  out.U8(static_cast<uint8_t>(command)).U32(id).U16(static_cast<uint16_t>(payload.size()));
  out.Put(payload);
  return out.Take();
}

Bytes Join(std::initializer_list<Bytes> pieces) {
  Bytes joined;
  for (const Bytes& piece : pieces) Append(joined, piece);
  return joined;
}

struct Parsed {
  Command command;
  uint32_t id;
  std::string payload;
};

std::vector<Parsed> ParseFrames(ByteView bytes) {
  std::vector<Parsed> frames;
  ByteReader reader(bytes);
  while (!reader.empty()) {
    const auto command = static_cast<Command>(Must(reader.U8()));
    const uint32_t id = Must(reader.U32());
    const uint16_t length = Must(reader.U16());
    frames.push_back({command, id, std::string(AsText(Must(reader.Take(length))))});
  }
  return frames;
}

// Keeps each write apart, and gives nothing to read until it is closed.
class Recorder final : public StreamWrapper {
 public:
  Recorder() : Recorder(Pipe(0)) {}

  Status Write(ByteView bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  Status WriteParts(std::span<const ByteView> parts) override {
    Bytes joined;
    for (const ByteView part : parts) Append(joined, part);
    return Write(joined);
  }
  std::vector<Bytes> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  NetAddr RemoteAddr() const override { return {}; }

 private:
  explicit Recorder(std::pair<StreamPtr, StreamPtr> pipe)
      : StreamWrapper(pipe.first), far_(pipe.second) {}

  const StreamPtr far_;
  mutable std::mutex mutex_;
  std::vector<Bytes> writes_;
};

PaddingHolderPtr Scheme(std::string_view text) {
  auto holder = std::make_shared<PaddingHolder>();
  EXPECT_TRUE(holder->Update(std::string(text))) << text;
  return holder;
}

TEST(PaddingScheme, ParsesDrawsAndRefuses) {
  const PaddingFactoryPtr standard = PaddingHolder().Load();
  EXPECT_EQ(standard->raw_scheme().size(), 137u);
  EXPECT_EQ(standard->md5(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(standard->stop(), 8u);
  EXPECT_EQ(standard->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
  EXPECT_EQ(standard->GenerateRecordPayloadSizes(3).size(), 2u);

  const PaddingFactoryPtr odd = PaddingFactory::New(
      "stop=9\n1=5-5\n2=400-100\n"
      "3=0-10,-1-5,c,x, c,100-400,c\n01=7-7");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->GenerateRecordPayloadSizes(1), std::vector<int64_t>{5});
  for (int i = 0; i < 50; ++i) {
    const int64_t drawn = odd->GenerateRecordPayloadSizes(2).at(0);
    EXPECT_TRUE(drawn >= 100 && drawn < 400) << drawn;
    const std::vector<int64_t> mixed = odd->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(mixed[0], kCheckMark);
    EXPECT_TRUE(mixed[1] >= 100 && mixed[1] < 400);
    EXPECT_EQ(mixed[2], kCheckMark);
  }
  EXPECT_TRUE(odd->GenerateRecordPayloadSizes(4).empty());
  EXPECT_TRUE(PaddingFactory::New("stop=3"));
  EXPECT_TRUE(PaddingFactory::New("stop=0\n0=5-5"));
  EXPECT_TRUE(PaddingFactory::New("stop=2\n1=65535-65535\n0=16350-16350"));

  for (const std::string_view refused :
       {"", "stop", "stop=x\n1=5-5", "1=5-5", "stop=8\r\n1=5-5", "stop=3\n1=65536-65536",
        "stop=3\n2=9-70000", "stop=3\n0=16351-16351"}) {
    EXPECT_FALSE(PaddingFactory::New(std::string(refused))) << Quote(refused);
  }
  PaddingHolder holder;
  EXPECT_FALSE(holder.Update("stop=3\n1=1-99999999999"));
  EXPECT_EQ(holder.Load()->md5(), standard->md5());

  const StringMap map = StringMapFromBytes("a=1=2\nnothing\nb=x\r\nb=y");
  EXPECT_EQ(map, (StringMap{{"a", "1=2"}, {"b", "y"}}));
  EXPECT_EQ(StringMapToBytes(map), "a=1=2\nb=y");
}

TEST(OpeningBlock, CarriesTheDigestAndTheFirstEntrysPadding) {
  const std::array<uint8_t, 32> empty = crypto::Sha256({});
  EXPECT_EQ(HexEncode(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes standard = OpeningBlock(empty, *PaddingHolder().Load());
  ASSERT_EQ(standard.size(), 64u);
  EXPECT_EQ(ToBytes(ByteView(standard).subspan(32)), Join({Hex("001e"), Bytes(30, 0)}));
  for (const std::string_view scheme : {"stop=3\n0=c,5-5", "stop=3\n1=5-5"}) {
    EXPECT_EQ(ToBytes(ByteView(OpeningBlock(empty, *Scheme(scheme)->Load())).subspan(32)),
              Hex("0000"))
        << scheme;
  }
}

TEST(ClientSession, SendsSettingsWithItsFirstStreamAndShapesItsFirstWrites) {
  const auto wire = std::make_shared<Recorder>();
  const PaddingHolderPtr padding = Scheme("stop=4\n1=200-200\n2=10-10,c,40-40,c,9-9\n3=20-20");
  const SessionPtr session = Session::NewClient(wire, padding);
  EXPECT_TRUE(wire->writes().empty());
  const AnyStreamPtr stream = Must(session->OpenStream());
  EXPECT_EQ(stream->id(), 1u);
  EXPECT_TRUE(wire->writes().empty());

  ASSERT_OK(stream->Write(AsBytes("hello")));
  ASSERT_EQ(wire->writes().size(), 1u);
  const Bytes first = wire->writes()[0];
  ASSERT_EQ(first.size(), 200u);
  const std::vector<Parsed> frames = ParseFrames(first);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].command, Command::kSettings);
  EXPECT_EQ(
      StringMapFromBytes(frames[0].payload),
      (StringMap{
          {"v", "2"}, {"client", "corvane/1.10.0"}, {"padding-md5", padding->Load()->md5()}}));
  EXPECT_EQ(frames[1].command, Command::kSyn);
  EXPECT_EQ(frames[1].id, 1u);
  EXPECT_EQ(frames[2].command, Command::kPush);
  EXPECT_EQ(frames[2].payload, "hello");
  EXPECT_EQ(frames[3].command, Command::kWaste);
  EXPECT_EQ(frames[3].payload, std::string(200 - first.size() + frames[3].payload.size(), '\0'));

  // 52 bytes against 10, a check mark, 40 and a check mark: the rest goes after the list.
  const std::string data(45, 'x');
  ASSERT_OK(stream->Write(AsBytes(data)));
  const Bytes pushed = Frame(Command::kPush, 1, data);
  std::vector<Bytes> writes = wire->writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[1].size(), 10u);
  EXPECT_EQ(writes[2].size(), 40u);
  EXPECT_EQ(Join({writes[1], writes[2], writes[3]}), pushed);

  // Nothing to write beyond a record: a frame of waste fills it whole.
  ASSERT_OK(stream->Write(AsBytes("y")));
  writes = wire->writes();
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[4].size(), 20u);
  ASSERT_OK(stream->Write(Bytes(65536, 'z')));
  const std::vector<Parsed> unshaped = ParseFrames(wire->writes().at(5));
  ASSERT_EQ(unshaped.size(), 2u);
  EXPECT_EQ(unshaped[0].payload.size(), 65535u);
  EXPECT_EQ(unshaped[1].payload.size(), 1u);
  ASSERT_OK(stream->Write({}));
  EXPECT_EQ(wire->writes().size(), 6u);
  EXPECT_OK(session->Close());
  EXPECT_TRUE(FailedWith(session->Close(), kErrClosedPipe));
  EXPECT_TRUE(FailedWith(stream->Write(AsBytes("late")), kErrClosed));
}

TEST(ClientSession, HearsTheServersVerdictOnEachStream) {
  auto [near, far] = Pipe(1 << 20);
  const SessionPtr session = Session::NewClient(near, std::make_shared<PaddingHolder>());
  ASSERT_OK(far->Write(Frame(Command::kServerSettings, 0, "v=2")));
  const AnyStreamPtr first = Must(session->OpenStream());
  ASSERT_TRUE(WaitFor([&] { return session->peer_version() == 2; }));
  ASSERT_OK(far->Write(Frame(Command::kSynAck, 1, "dial tcp: refused")));
  EXPECT_EQ(ErrorText(ReadU8(*first)), "remote: dial tcp: refused");

  // A later stream that the server leaves unanswered takes the session down.
  const TimePoint opened = Now();  // before the stream's patience starts
  const AnyStreamPtr second = Must(session->OpenStream());
  EXPECT_EQ(second->id(), 2u);
  EXPECT_TRUE(FailedWith(ReadU8(*second), kErrConnectionTimedOut));
  EXPECT_GE(Now() - opened, 2900ms);
  EXPECT_TRUE(session->IsClosed());
}

// A connection that ends without a FIN for the stream, whole or in the middle of a push, or a
// server's alert, breaks the streams under way, whichever task was reading the connection when it
// ended: each reads a failure that a relay passes on as broken, not the end of a session closed
// here.
TEST(ClientSession, ALostConnectionBreaksTheStreamsUnderWay) {
  enum class Loss { kEndBetweenFrames, kEndInAPush, kAlert };
  for (const size_t streams : {1, 2}) {
    for (const Loss loss : {Loss::kEndBetweenFrames, Loss::kEndInAPush, Loss::kAlert}) {
      SCOPED_TRACE(fmt::format("{} streams, loss {}", streams, static_cast<int>(loss)));
      auto [near, far] = Pipe(1 << 20);
      const SessionPtr session = Session::NewClient(near, std::make_shared<PaddingHolder>());
      std::vector<AnyStreamPtr> opened;
      for (size_t i = 0; i < streams; ++i) opened.push_back(Must(session->OpenStream()));
      Bytes pushed = Frame(Command::kPush, 1, "abcdef");
      if (loss == Loss::kEndInAPush) pushed.resize(pushed.size() - 3);
      ASSERT_OK(far->Write(pushed));
      std::array<uint8_t, 3> first{};
      ASSERT_OK(ReadFull(*opened[0], first));
      EXPECT_EQ(AsText(first), "abc");
      if (loss != Loss::kEndInAPush) {
        ASSERT_OK(ReadFull(*opened[0], first));
        EXPECT_EQ(AsText(first), "def");
      }
      if (loss == Loss::kAlert) {
        ASSERT_OK(far->Write(Frame(Command::kAlert, 0, "bye")));
        for (const AnyStreamPtr& stream : opened) EXPECT_OK(CheckReadEnd(*stream, Ending::kAbort));
      } else {
        far->Close();
        for (const AnyStreamPtr& stream : opened) {
          const Result<uint8_t> read = ReadU8(*stream);
          EXPECT_TRUE(FailedWith(read, kErrUnexpectedEof)) << ErrorText(read);
        }
      }
      EXPECT_TRUE(WaitFor([&] { return session->IsClosed(); }));
    }
  }
}

// A server session on one end of a pipe, and the client's raw frames at the other.
// A session over a stream counts its peer's patience from what the connection's socket takes of the
// stream's writes, and of those of other streams that go before them: a stream opened behind an
// upload through a slow path is waited for while the path drains, and the session ends once it
// takes nothing.
TEST(ClientSession, ASessionOverAStreamWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  auto [near, far] = TcpPair();
  const auto uplink = std::make_shared<SlowUplink>(near, 4 << 10);
  const SessionPtr session = Session::NewClient(uplink, std::make_shared<PaddingHolder>());
  TaskGroup server;
  server.Spawn([far = far] {
    Session::Serve(far, std::make_shared<PaddingHolder>(), [](AnyStreamPtr stream) {
      ReadEveryStream(*mux::NewYamuxServer(std::move(stream)));
    });
  });
  const mux::SessionPtr carried = mux::NewYamuxClient(Must(session->OpenStream()));
  const StreamPtr upload = Must(carried->OpenStream());
  ASSERT_OK(upload->Write(AsBytes("hi")));
  ExpectPatienceThroughASlowUpload(carried, *uplink, upload);
  (void)session->Close();
  server.Wait();
}

class ServerSession : public testing::Test {
 protected:
  ServerSession() {
    auto [near, far] = Pipe(1 << 20);
    client_ = near;
    Spawn([this, far = far] {
      Session::Serve(
          far, padding_,
          [this](AnyStreamPtr stream) {
            std::lock_guard lock(mutex_);
            streams_.push_back(std::move(stream));
          },
          accepting_.context());
      ended_.Set();
    });
  }
  ~ServerSession() override {
    client_->Close();
    ended_.Wait();
  }

  Parsed Next() {
    const auto header = Must(ReadArray<kHeaderSize>(*client_));
    const uint16_t length = header[5] << 8 | header[6];
    const Bytes payload = Must(ReadBytes(*client_, length));
    return {static_cast<Command>(header[0]),
            uint32_t{header[1]} << 24 | header[2] << 16 | header[3] << 8 | header[4],
            std::string(AsText(payload))};
  }
  AnyStreamPtr Stream(size_t index) {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mutex_);
      return streams_.size() > index;
    }));
    std::lock_guard lock(mutex_);
    return streams_.at(index);
  }

  // A stream of a version 1 client that sends nothing more and reads nothing.
  AnyStreamPtr OpenStalledStream() {
    const std::string settings = "v=1\npadding-md5=" + padding_->Load()->md5();
    EXPECT_OK(
        client_->Write(Join({Frame(Command::kSettings, 0, settings), Frame(Command::kSyn, 1)})));
    return Stream(0);
  }

  const PaddingHolderPtr padding_ = std::make_shared<PaddingHolder>();
  CancelSource accepting_;
  StreamPtr client_;
  Event ended_;
  std::mutex mutex_;
  std::vector<AnyStreamPtr> streams_;
};

TEST_F(ServerSession, RefusesStreamsBeforeTheSettings) {
  ASSERT_OK(client_->Write(Join({Frame(Command::kSettings, 0), Frame(Command::kSyn, 1)})));
  const Parsed alert = Next();
  EXPECT_EQ(alert.command, Command::kAlert);
  EXPECT_EQ(alert.payload, "client did not send its settings");
  EXPECT_TRUE(FailedWith(ReadU8(*client_), kErrEof));
  EXPECT_OK(ended_.Wait(Context().WithTimeout(5s)));
}

TEST_F(ServerSession, AnswersSettingsHeartbeatsAndStreams) {
  const std::string md5 = "padding-md5=" + padding_->Load()->md5();
  ASSERT_OK(client_->Write(
      Join({Frame(Command::kSettings, 0, "v=2\nclient=x"), Frame(Command::kHeartRequest, 5),
            // Another program's command: its payload is not a frame.
            Frame(static_cast<Command>(11), 0, "\x01\0\0\0\x09\0\0"), Frame(Command::kSyn, 7),
            Frame(Command::kPush, 7, "abc")})));
  const Parsed update = Next();
  EXPECT_EQ(update.command, Command::kUpdatePadding);
  EXPECT_EQ(update.payload, kDefaultSchemeText);
  const Parsed settings = Next();
  EXPECT_EQ(settings.command, Command::kServerSettings);
  EXPECT_EQ(settings.payload, "v=2");
  const Parsed heartbeat = Next();
  EXPECT_EQ(heartbeat.command, Command::kHeartResponse);
  EXPECT_EQ(heartbeat.id, 5u);

  const AnyStreamPtr stream = Stream(0);
  EXPECT_EQ(stream->id(), 7u);
  EXPECT_EQ(Must(ReadText(*stream, 3)), "abc");
  ASSERT_OK(stream->HandshakeSuccess());
  ASSERT_OK(stream->HandshakeFailure(Error("refused")));
  ASSERT_OK(stream->Write(AsBytes("back")));
  stream->Close();
  const Parsed ack = Next();
  EXPECT_EQ(ack.command, Command::kSynAck);
  EXPECT_EQ(ack.payload, "");
  const Parsed data = Next();
  EXPECT_EQ(data.payload, "back");
  EXPECT_EQ(Next().command, Command::kFin);

  // A client that knows the scheme, and speaks version 1, hears nothing of either.
  ASSERT_OK(client_->Write(
      Join({Frame(Command::kSettings, 0, "v=1\n" + md5), Frame(Command::kHeartRequest, 6)})));
  EXPECT_EQ(Next().command, Command::kHeartResponse);
}

// As the session of a server that has closed: a stream that the client opens from then on is
// refused, with the reason for a version 2 client, while those under way go on, and the session
// ends after the last of them, whichever end closes it.
TEST_F(ServerSession, RefusesNewStreamsOnceClosedAndEndsAfterThoseUnderWay) {
  client_->SetReadDeadline(After(5s));
  const std::string settings = "v=2\npadding-md5=" + padding_->Load()->md5();
  ASSERT_OK(client_->Write(Join({Frame(Command::kSettings, 0, settings), Frame(Command::kSyn, 1),
                                 Frame(Command::kSyn, 2), Frame(Command::kPush, 1, "one")})));
  EXPECT_EQ(Next().command, Command::kServerSettings);
  const AnyStreamPtr first = Stream(0);
  EXPECT_EQ(Must(ReadText(*first, 3)), "one");
  (void)Stream(1);

  accepting_.Cancel();
  ASSERT_OK(client_->Write(Frame(Command::kSyn, 3)));
  const Parsed refusal = Next();
  EXPECT_EQ(refusal.command, Command::kSynAck);
  EXPECT_EQ(refusal.id, 3u);
  EXPECT_NE(refusal.payload, "");
  const Parsed fin = Next();
  EXPECT_EQ(fin.command, Command::kFin);
  EXPECT_EQ(fin.id, 3u);

  ASSERT_OK(client_->Write(Join({Frame(Command::kFin, 2), Frame(Command::kPush, 1, "more")})));
  EXPECT_EQ(Must(ReadText(*first, 4)), "more");
  ASSERT_OK(first->Write(AsBytes("back")));
  EXPECT_EQ(Next().payload, "back");
  EXPECT_FALSE(ended_.Wait(Context().WithTimeout(100ms)));
  first->Close();
  EXPECT_EQ(Next().command, Command::kFin);
  EXPECT_OK(ended_.Wait(Context().WithTimeout(2s)));
  EXPECT_TRUE(FailedWith(ReadU8(*client_), kErrEof));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(streams_.size(), 2u);
}

// A stream's reader takes its data straight from the connection, and the only stream's reader
// reads the frames after it too; none of that may hold up another stream for good or lose a byte.
TEST_F(ServerSession, StreamsShareTheConnectionWhateverTheirReadersDo) {
  const std::string settings = "v=1\npadding-md5=" + padding_->Load()->md5();
  ASSERT_OK(client_->Write(Join({Frame(Command::kSettings, 0, settings), Frame(Command::kSyn, 1),
                                 Frame(Command::kPush, 1, "one")})));
  const AnyStreamPtr first = Stream(0);
  EXPECT_EQ(Must(ReadText(*first, 3)), "one");
  first->SetReadDeadline(After(50ms));
  EXPECT_TRUE(FailedWith(ReadU8(*first), kErrTimeout));
  first->SetReadDeadline(kNoDeadline);

  // The first stream is left unread: the next one still gets its data.
  ASSERT_OK(client_->Write(Join({Frame(Command::kSyn, 3), Frame(Command::kPush, 3, "three")})));
  const AnyStreamPtr third = Stream(1);
  EXPECT_EQ(Must(ReadText(*third, 5)), "three");

  // Whole pushes for both, in turns, read side by side.
  const std::string ones(65535, '1');
  const std::string threes(65535, '3');
  Bytes interleaved;
  for (int i = 0; i < 4; ++i) {
    Append(interleaved, Frame(Command::kPush, 1, ones));
    Append(interleaved, Frame(Command::kPush, 3, threes));
  }
  ASSERT_OK(client_->Write(interleaved));
  Result<std::string> read_third = Fail("not read");
  Event third_done;
  Spawn([&] {
    read_third = ReadText(*third, 4 * threes.size());
    third_done.Set();
  });
  const Result<std::string> read_first = ReadText(*first, 4 * ones.size());
  ASSERT_OK(third_done.Wait(Context().WithTimeout(5s)));
  EXPECT_TRUE(read_first && *read_first == ones + ones + ones + ones);
  EXPECT_TRUE(read_third && *read_third == threes + threes + threes + threes);
  third->Close();

  // Alone again, the first stream's reader waits in the connection itself; closing the stream
  // wakes it, and the session goes on.
  Result<uint8_t> waited = 0;
  Event woken;
  Spawn([&] {
    waited = ReadU8(*first);
    woken.Set();
  });
  Sleep(50ms);
  first->Close();
  ASSERT_OK(woken.Wait(Context().WithTimeout(2s)));
  EXPECT_TRUE(FailedWith(waited, kErrClosedPipe));
  ASSERT_OK(client_->Write(Join({Frame(Command::kSyn, 5), Frame(Command::kPush, 5, "five")})));
  EXPECT_EQ(Must(ReadText(*Stream(2), 4)), "five");
}

// A relay's write ends in a short push; the frames after it, whatever they are, still come through.
TEST_F(ServerSession, TakesTheFramesAfterALongWritesShortEnd) {
  const std::string settings = "v=1\npadding-md5=" + padding_->Load()->md5();
  const std::string long_push(65535, 'a');
  const std::string next_push(20000, 'b');
  ASSERT_OK(client_->Write(Join({Frame(Command::kSettings, 0, settings), Frame(Command::kSyn, 1),
                                 Frame(Command::kPush, 1, long_push),
                                 Frame(Command::kPush, 1, "end"), Frame(Command::kHeartRequest, 9),
                                 Frame(Command::kPush, 1, next_push), Frame(Command::kPush, 1, "x"),
                                 Frame(Command::kPush, 1, "y"), Frame(Command::kFin, 1)})));
  const AnyStreamPtr stream = Stream(0);
  const std::string all = long_push + "end" + next_push + "xy";
  EXPECT_EQ(Must(ReadText(*stream, all.size())), all);
  EXPECT_TRUE(FailedWith(ReadU8(*stream), kErrEof));
  const Parsed heartbeat = Next();
  EXPECT_EQ(heartbeat.command, Command::kHeartResponse);
  EXPECT_EQ(heartbeat.id, 9u);
}

// A stream's close while its write waits on a client that never reads: the end of the stream waits
// for the connection as long as a control frame may take, and then takes the session down with
// that write.
TEST_F(ServerSession, ClosesAStreamWhileItsWriteWaitsOnAClientThatNeverReads) {
  const std::string settings = "v=1\npadding-md5=" + padding_->Load()->md5();
  ASSERT_OK(
      client_->Write(Join({Frame(Command::kSettings, 0, settings), Frame(Command::kSyn, 1)})));
  const AnyStreamPtr stream = Stream(0);
  const ClosedDuringWrite closed =
      CloseDuringWrite(*stream, [&] { return stream->Write(PatternBytes(3 << 20)); });
  EXPECT_LT(closed.close_took, 8s);
  EXPECT_FALSE(closed.written);
}

// A stream's write deadline holds while the write waits on a client that never reads, whether it
// was set before the write or, as a relay breaks off, while the write waits; a frame cut short
// takes the session down.
TEST_F(ServerSession, HoldsAStreamsWriteToADeadlineSetBeforeIt) {
  const AnyStreamPtr stream = OpenStalledStream();
  stream->SetWriteDeadline(After(200ms));
  const TimePoint start = Now();
  EXPECT_TRUE(FailedWith(stream->Write(PatternBytes(3 << 20)), kErrTimeout));
  EXPECT_LT(Now() - start, 3s);
  EXPECT_OK(ended_.Wait(Context().WithTimeout(3s)));
}

TEST_F(ServerSession, EndsAStreamsWriteWhenItsDeadlinePassesMeanwhile) {
  const AnyStreamPtr stream = OpenStalledStream();
  Event written;
  Status result;
  Spawn([&] {
    result = stream->Write(PatternBytes(3 << 20));
    written.Set();
  });
  EXPECT_FALSE(written.Wait(Context().WithTimeout(100ms)));
  stream->SetWriteDeadline(kExpired);
  ASSERT_OK(written.Wait(Context().WithTimeout(3s)));
  EXPECT_TRUE(FailedWith(result, kErrTimeout));
}

TEST(ServerSessionDecoder, SurvivesAnyDelivery) {
  const Bytes wire =
      Join({Frame(Command::kSettings, 0, "v=1"), Frame(Command::kSyn, 1),
            Frame(Command::kWaste, 0, std::string(9, '\0')), Frame(Command::kPush, 1, "hello "),
            Frame(Command::kPush, 2, "lost"),
            // Pushes in a row reach the reader together.
            Frame(Command::kPush, 1, "wo"), Frame(Command::kPush, 1, "r"),
            Frame(Command::kPush, 1, ""), Frame(Command::kPush, 1, "ld"), Frame(Command::kFin, 1)});
  const Decoder decoder = [](StreamPtr in) -> Result<StreamPtr> {
    struct Shared {
      std::mutex mutex;
      AnyStreamPtr stream;
      Event ready;
    };
    auto shared = std::make_shared<Shared>();
    Spawn([in, shared] {
      Session::Serve(in, std::make_shared<PaddingHolder>(), [shared](AnyStreamPtr stream) {
        {
          std::lock_guard lock(shared->mutex);
          shared->stream = std::move(stream);
        }
        shared->ready.Set();
      });
      shared->ready.Set();
    });
    shared->ready.Wait();
    std::lock_guard lock(shared->mutex);
    if (!shared->stream) return Fail(kErrEof);
    return StreamPtr(shared->stream);
  };
  EXPECT_OK(CheckDecoder(decoder, wire, AsBytes("hello world")));
}

// Sessions over connections that nobody answers; the client only collects what they send.
struct Dialled {
  std::mutex mutex;
  std::vector<std::shared_ptr<Recorder>> conns;

  DialOutFunc Dial() {
    return [this](const Context&) -> Result<StreamPtr> {
      std::lock_guard lock(mutex);
      return StreamPtr(conns.emplace_back(std::make_shared<Recorder>()));
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return conns.size();
  }
};

TEST(SessionClient, ReusesTheNewestIdleSessionAndExpiresTheOldest) {
  Dialled dialled;
  // The tasks of the tests before end in their own time.
  ASSERT_TRUE(WaitFor([] { return TaskCount() == 0; }));
  const auto client = SessionClient::New(dialled.Dial(), std::make_shared<PaddingHolder>(),
                                         {.min_idle_session = 2});
  EXPECT_EQ(TaskCount(), 0u);
  std::vector<AnyStreamPtr> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(Must(client->CreateStream({})));
  EXPECT_EQ(dialled.count(), 5u);
  for (const AnyStreamPtr& stream : streams) stream->Close();
  EXPECT_EQ(client->CountIdle(), 5u);

  const AnyStreamPtr reused = Must(client->CreateStream({}));
  EXPECT_EQ(reused->id(), 2u);
  EXPECT_EQ(dialled.count(), 5u);
  reused->Close();

  client->CleanUpIdle(Now() + 1h);
  EXPECT_EQ(client->CountIdle(), 2u);
  client->CleanUpIdle(Now() - 1h);
  EXPECT_EQ(client->CountIdle(), 2u);
  client->Close();
  EXPECT_EQ(client->CountIdle(), 0u);
  EXPECT_TRUE(FailedWith(client->CreateStream({}), kErrClosedPipe));
}

TEST(SessionClient, WithoutReuseClosesEachSessionWithItsStream) {
  Dialled dialled;
  const auto client = SessionClient::New(dialled.Dial(), std::make_shared<PaddingHolder>(),
                                         {.disable_reuse = true});
  Must(client->CreateStream({}))->Close();
  const AnyStreamPtr second = Must(client->CreateStream({}));
  EXPECT_EQ(second->id(), 1u);
  EXPECT_EQ(dialled.count(), 2u);
  EXPECT_EQ(client->CountIdle(), 0u);

  const auto refused = SessionClient::New(
      [](const Context&) -> Result<StreamPtr> { return Fail("connection refused"); },
      std::make_shared<PaddingHolder>(), {});
  EXPECT_EQ(ErrorText(refused->CreateStream({})), "failed to create session: connection refused");
}

// A server that closes ends its idle sessions at once. A client that takes such a session from
// its pool before it has heard of that end, and sends a stream on it, sends it again on a new
// session, which the server that took the old one's place answers.
TEST(Client, SendsAStreamThatAClosingServerNeverAnsweredOnANewSession) {
  CancelSource closing;
  TaskGroup servers;
  std::vector<std::shared_ptr<HeldBack>> conns;
  const auto serve = [](StreamPtr conn, const Context& accepting) {
    const Result<Bytes> opening = ReadBytes(*conn, 34);
    if (!opening || !ReadBytes(*conn, LoadBigEndian<uint16_t>(ByteView(*opening).subspan(32))))
      return conn->Close();
    Session::Serve(
        conn, std::make_shared<PaddingHolder>(),
        [](AnyStreamPtr stream) {
          if (!stream->HandshakeSuccess()) return;
          uint8_t buffer[256];
          while (const Result<size_t> got = stream->Read(buffer)) {
            if (!stream->Write(ByteView(buffer, *got))) break;
          }
          stream->Close();
        },
        accepting);
  };
  Client client("pw",
                [&](const Context&) -> Result<StreamPtr> {
                  auto [near, far] = Pipe(1 << 20);
                  const Context accepting = conns.empty() ? closing.context() : Context();
                  servers.Spawn([serve, far = far, accepting] { serve(far, accepting); });
                  return StreamPtr(conns.emplace_back(std::make_shared<HeldBack>(near)));
                },
                {});
  const NetAddr destination = AddrPort{IpAddr::LoopbackV4(), 7};
  const size_t address = 7;  // its SOCKS form, which the server here sends back too

  const StreamPtr first = Must(client.CreateProxy({}, destination));
  ASSERT_OK(first->Write(AsBytes("one")));
  EXPECT_EQ(Must(ReadText(*first, address + 3)).substr(address), "one");
  first->Close();

  conns.at(0)->Hold();
  closing.Cancel();
  const StreamPtr second = Must(client.CreateProxy({}, destination));
  ASSERT_OK(second->Write(AsBytes("two")));
  conns.at(0)->LetThrough();
  second->SetReadDeadline(After(5s));
  const Result<std::string> echoed = ReadText(*second, address + 3);
  EXPECT_EQ(ErrorText(echoed), "<ok>");
  EXPECT_EQ(echoed.value_or("").substr(std::min<size_t>(address, echoed.value_or("").size())),
            "two");
  EXPECT_EQ(conns.size(), 2u);
  second->Close();
  client.Close();
  servers.Wait();
}

}  // namespace
}  // namespace kestrune::anytls
