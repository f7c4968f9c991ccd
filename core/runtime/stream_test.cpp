#include "core/runtime/stream.h"

#include <functional>

#include "core/runtime/buffered_conn.h"
#include "core/runtime/offloaded_stream.h"
#include "core/runtime/pipe.h"
#include "core/runtime/retried_stream.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "platform/socket.h"
#include "tests/support/leak_check.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/unanswered_port.h"
#include "tests/support/wait_for.h"

namespace kestrune {
namespace {

using test::FailedWith;
using test::Loopback;
using test::Must;

// The contract of Stream, held against each kind that the runtime has.
class StreamContract : public testing::TestWithParam<std::string> {
 protected:
  StreamContract() { Connect(); }

  void Connect() {
    if (GetParam() == "Pipe") {
      std::tie(near_, far_) = Pipe(64);
      return;
    }
    if (GetParam() == "Offloaded") {
      std::tie(near_, far_) = Pipe(64);
      near_ = NewOffloadedStream(near_, 1024);
      return;
    }
    const test::TempDir folder;
    const bool tcp = GetParam() == "Tcp";
    const auto listener =
        Must(tcp ? ListenTcp(Loopback()) : ListenLocal((folder / "socket").string()));
    near_ = Must(tcp ? ConnectTcp({}, listener->Addr().endpoint())
                     : ConnectLocal({}, (folder / "socket").string()));
    far_ = Must(listener->Accept());
  }

  void Elsewhere(TaskFunction function) { tasks_.Spawn(std::move(function), Placement::kNextLoop); }

  test::LeakCheck leaks_;
  StreamPtr near_;
  StreamPtr far_;
  TaskGroup tasks_;
};

TEST_P(StreamContract, CarriesBulkBothWaysAndHalfCloses) {
  Elsewhere([&] {
    test::Echo(far_);
    EXPECT_OK(far_->Write(AsBytes("bye")));
    far_->Close();
  });
  EXPECT_OK(test::CheckEcho(*near_, 4 << 20));
  EXPECT_OK(near_->CloseWrite());
  EXPECT_EQ(AsText(Must(ReadAll(*near_, 10))), "bye");
  tasks_.Wait();
}

TEST_P(StreamContract, WritesManyPartsInOrderThroughAFullBuffer) {
  const Bytes all = test::PatternBytes(40 * 300'000);
  std::vector<ByteView> parts(1);
  for (size_t at = 0; at < all.size(); at += 300'000) parts.emplace_back(&all[at], 300'000);
  Elsewhere([&] { EXPECT_OK(near_->WriteParts(parts)); });
  EXPECT_TRUE(Must(ReadBytes(*far_, all.size())) == all);
  tasks_.Wait();
}

TEST_P(StreamContract, CloseFromAnotherLoopWakesAPendingRead) {
  for (int round = 0; round < 200; ++round, Connect()) {
    Elsewhere([&] { EXPECT_TRUE(FailedWith(ReadU8(*near_), kErrClosed)); });
    if (round % 8 == 0) Sleep(1ms);
    Elsewhere([&] { near_->Close(); });
    tasks_.Wait();
  }
}

TEST_P(StreamContract, ADeadlineMovesDuringAReadAndLosesNoBytes) {
  BufferedConn reader(near_);
  ASSERT_OK(far_->Write(AsBytes("ab")));
  ASSERT_OK(reader.Peek(2));
  reader.SetReadDeadline(After(1h));
  Elsewhere([&] { EXPECT_TRUE(FailedWith(reader.Peek(4), kErrTimeout)); });
  Sleep(5ms);
  reader.SetReadDeadline(After(1ms));
  tasks_.Wait();

  reader.SetReadDeadline(After(1s));
  Elsewhere([&] { EXPECT_EQ(Must(test::ReadText(reader, 4)), "abcd"); });
  Sleep(5ms);
  reader.SetReadDeadline(kNoDeadline);
  Sleep(1100ms);
  ASSERT_OK(far_->Write(AsBytes("cd")));
  tasks_.Wait();
}

TEST_P(StreamContract, AHandshakeEndsWithItsContext) {
  const auto read = [&](const Context& ctx) {
    return SetupContextForConn(ctx, *near_, [&] { return ReadU8(*near_); });
  };
  EXPECT_TRUE(FailedWith(read(Context().WithTimeout(2ms)), kErrDeadlineExceeded));
  CancelSource source;
  Elsewhere([&] { source.Cancel(); });
  EXPECT_TRUE(FailedWith(read(source.context()), kErrCanceled));
  tasks_.Wait();
  ASSERT_OK(far_->Write(AsBytes("x")));
  EXPECT_OK(ReadU8(*near_));
}

INSTANTIATE_TEST_SUITE_P(Runtime, StreamContract,
                         testing::Values("Tcp", "Local", "Pipe", "Offloaded"),
                         [](const auto& info) { return info.param; });

TEST(Socket, ReportsRefusalsAndAPortInUseInPlainWords) {
  const AddrPort addr = Loopback(test::FreePort());
  EXPECT_EQ(test::ErrorText(ConnectTcp({}, addr)),
            fmt::format("dial tcp {}: connect: connection refused", addr));
  const auto listener = Must(ListenTcp({.port = addr.port}));
  EXPECT_TRUE(FailedWith(ListenTcp(addr), kErrAddressInUse));

  const StreamPtr conn = Must(ConnectTcp({}, addr));
  const StreamPtr accepted = Must(listener->Accept());
  EXPECT_EQ(accepted->RemoteAddr(), conn->LocalAddr());
  listener->Close();
  EXPECT_OK(ListenTcp(addr));
}

// A local listener that was closed while it waited for a connection leaves its path to the next
// one, which the clients of that path then reach.
TEST(Socket, ALocalListenerClosedWhileItWaitsLeavesItsPathToTheNext) {
  const test::TempDir folder;
  const std::string path = (folder / "socket").string();
  const StreamListenerPtr first = Must(ListenLocal(path));
  TaskGroup tasks;
  tasks.Spawn([&] { EXPECT_TRUE(FailedWith(first->Accept(), kErrClosed)); }, Placement::kNextLoop);
  Sleep(50ms);
  first->Close();
  tasks.Wait();
  // The file that a socket of the system's own leaves there.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  const StreamListenerPtr second = Must(ListenLocal(path));
  const StreamPtr conn = Must(ConnectLocal({}, path));
  const StreamPtr accepted = Must(second->Accept());
  ASSERT_OK(conn->Write(AsBytes("x")));
  EXPECT_EQ(Must(test::ReadText(*accepted, 1)), "x");
  // The client's end knows the process that serves it, as the core asks of the app's pipe.
  const auto* socket = dynamic_cast<const SocketStream*>(conn.get());
  ASSERT_NE(socket, nullptr);
  EXPECT_GT(Must(platform::LocalServerProcessId(socket->handle())), 0);
}

// The cancel comes from another loop at a moment that moves a little each round, across the
// steps of the dial, until one lands between the dial's look at its context and its wait.
TEST(Socket, ADialEndsWithItsCancelWheneverThatComes) {
  const test::UnansweredPort silent = test::HoldUnansweredPort();
  for (int round = 0; round < 10000; ++round) {
    CancelSource source;
    std::atomic<int> stage = 0;
    TaskGroup canceller;
    canceller.Spawn(
        [&, delay = round % 4000] {
          stage = 1;
          while (stage.load() < 2) {
          }
          for (std::atomic<int> spun = 0; spun.fetch_add(1) < delay;) {
          }
          source.Cancel();
        },
        Placement::kNextLoop);
    while (stage.load() < 1) Yield();
    const TimePoint start = Now();
    stage = 2;
    const auto dialed = ConnectTcp(source.context().WithTimeout(2s), silent.endpoint);
    ASSERT_TRUE(FailedWith(dialed, kErrCanceled)) << "round " << round;
    ASSERT_LT(Now() - start, 1s) << "round " << round;
    canceller.Wait();
  }
}

TEST(Socket, AnAbortReachesThePeerAsAReset) {
  const auto listener = Must(ListenTcp(Loopback()));
  const StreamPtr conn = Must(ConnectTcp({}, listener->Addr().endpoint()));
  const StreamPtr accepted = Must(listener->Accept());
  FindUpstream<SocketStream>(*accepted)->Abort();
  EXPECT_TRUE(FailedWith(BufferedConn(conn).Peek(1), kErrConnectionReset));
}

// An accepted connection's first wait takes the peer's first bytes on trust. Where none have come,
// that costs a read of none, and the next wait is a real one.
TEST(Socket, TheFirstWaitOfAnAcceptedConnectionIsOnTrustAndTheNextOneWaits) {
  const auto listener = Must(ListenTcp(Loopback()));
  const StreamPtr near = Must(ConnectTcp({}, listener->Addr().endpoint()));
  const StreamPtr far = Must(listener->Accept());
  EXPECT_OK(far->WaitReadable());
  Bytes buffer(8);
  EXPECT_EQ(far->Read(buffer), 0u);
  far->SetReadDeadline(After(50ms));
  EXPECT_TRUE(FailedWith(far->WaitReadable(), kErrTimeout));
  far->SetReadDeadline(kNoDeadline);
  ASSERT_OK(near->Write(AsBytes("x")));
  EXPECT_OK(far->WaitReadable());
  EXPECT_EQ(far->Read(buffer), 1u);
}

// A socket goes to the loop of each task that waits for it while no other wait is held there, and
// a wait held on one loop keeps it: readers on loop after loop each hear their byte, and a read
// held on one loop while another loop fills the socket and waits to write hears its byte too.
TEST(Socket, ReadersOnLoopAfterLoopEachHearThePeer) {
  const test::LeakCheck leaks;
  const auto listener = Must(ListenTcp(Loopback()));
  const StreamPtr near = Must(ConnectTcp({}, listener->Addr().endpoint()));
  const StreamPtr far = Must(listener->Accept());
  near->SetReadDeadline(After(test::kPatience));
  TaskGroup tasks;
  for (uint8_t round = 0; round < 64; ++round) {
    tasks.Spawn([&, round] { EXPECT_EQ(Must(ReadU8(*near)), round); }, Placement::kNextLoop);
    Sleep(1ms);
    ASSERT_OK(far->Write(ByteView(&round, 1)));
    tasks.Wait();
  }
  const Bytes bulk = test::PatternBytes(16 << 20);
  tasks.Spawn([&] { EXPECT_EQ(Must(ReadU8(*near)), 'x'); }, Placement::kNextLoop);
  Sleep(1ms);
  tasks.Spawn([&] { EXPECT_OK(near->Write(bulk)); }, Placement::kNextLoop);
  Sleep(5ms);
  EXPECT_TRUE(Must(ReadBytes(*far, bulk.size())) == bulk);
  ASSERT_OK(far->Write(AsBytes("x")));
  tasks.Wait();
}

// A reader that waits with no task of its own is resumed by whatever Read must hear of, and only
// then; and it can't leave a wait with a deadline to the socket.
TEST(Socket, AReaderWithoutATaskIsResumedByEachThingThatEndsAWait) {
  struct Reader final : Resumable {
    void Resume() override { resumed.Set(); }
    void Refused() override { ADD_FAILURE() << "no task for the reader"; }
    Event resumed;
  };
  struct Case {
    std::string_view cause;
    std::function<void(Stream& near, Stream& far)> act;
    std::function<bool(Result<size_t>)> read;
  };
  const Case cases[] = {
      {"bytes", [](Stream&, Stream& far) { ASSERT_OK(far.Write(AsBytes("x"))); },
       [](Result<size_t> count) { return count == 1u; }},
      {"the peer's end", [](Stream&, Stream& far) { ASSERT_OK(far.CloseWrite()); },
       [](Result<size_t> count) { return FailedWith(count, kErrEof); }},
      {"a close", [](Stream& near, Stream&) { near.Close(); },
       [](Result<size_t> count) { return FailedWith(count, kErrClosed); }},
      {"a deadline", [](Stream& near, Stream&) { near.SetReadDeadline(kExpired); },
       [](Result<size_t> count) { return FailedWith(count, kErrTimeout); }},
  };
  const test::LeakCheck leaks;
  const auto listener = Must(ListenTcp(Loopback()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const StreamPtr near = Must(ConnectTcp({}, listener->Addr().endpoint()));
    const StreamPtr far = Must(listener->Accept());
    auto& socket = *FindUpstream<SocketStream>(*near);
    Reader reader;
    near->SetReadDeadline(After(1h));
    EXPECT_FALSE(socket.ResumeWhenReadable(reader));
    near->SetReadDeadline(kNoDeadline);
    ASSERT_TRUE(socket.ResumeWhenReadable(reader));
    EXPECT_FALSE(reader.resumed.Wait(Context().WithTimeout(50ms)));
    c.act(*near, *far);
    ASSERT_OK(reader.resumed.Wait(Context().WithTimeout(test::kPatience)));
    // What woke it is there for Read at once.
    EXPECT_FALSE(socket.ResumeWhenReadable(reader));
    Bytes buffer(8);
    EXPECT_TRUE(c.read(near->Read(buffer)));
  }
}

// Runs of small reads, as a relay takes them, give what was waiting in order, stop where it ends or
// the buffer or the count of reads does, and leave the rest and then the end for the next call.
TEST(Socket, RunsOfReadsTakeWhatWaitsInOrder) {
  struct Case {
    const char* name;
    size_t sent, room, each, first;
  };
  const Case cases[] = {
      {"less than waits", 10'000, 256 * 1024, 4096, 10'000},
      {"as much as the room", 8192, 8192, 4096, 8192},
      {"more than the room", 20'000, 10'000, 4096, 10'000},
      {"more reads than one call makes", 1000, 1000, 1, platform::kMostReadsInARun},
  };
  const auto listener = Must(ListenTcp(Loopback()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamPtr near = Must(ConnectTcp({}, listener->Addr().endpoint()));
    const StreamPtr far = Must(listener->Accept());
    const Bytes sent = test::PatternBytes(c.sent);
    ASSERT_OK(far->Write(sent));
    ASSERT_OK(far->CloseWrite());
    auto& socket = *FindUpstream<SocketStream>(*near);
    Bytes got(c.room);
    ASSERT_EQ(Must(socket.ReadRuns(got, c.each)), c.first);
    got.resize(c.first);
    while (got.size() < sent.size()) {
      Bytes more(c.room);
      more.resize(Must(socket.ReadRuns(more, c.each)));
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, sent);
    Bytes after(c.room);
    EXPECT_TRUE(FailedWith(socket.ReadRuns(after, c.each), kErrEof));
  }
}

TEST(Socket, AFastOpenConnectionHearsAServerThatSpeaksFirst) {
  const test::TcpServer server([](const StreamPtr& conn) { (void)conn->Write(AsBytes("hi")); });
  const StreamPtr conn =
      Must(ConnectTcp({}, server.addr(), {.fast_open = true, .multipath = true}));
  EXPECT_EQ(Must(test::ReadText(*conn, 2)), "hi");
  EXPECT_FALSE(NeedHandshake(*conn));
}

TEST(Socket, DatagramsKeepTheirBoundsOnASocketOfBothFamilies) {
  const test::UdpEchoServer server;
  const PacketStreamPtr socket = Must(ListenUdp({}));
  for (const size_t size : {0, 1, 1400, 65000}) {
    EXPECT_OK(test::CheckEcho(*socket, server.addr(), size));
  }
  EXPECT_FALSE(socket->WriteTo({}, NetAddr::FromHost("example.com", 53)));
}

// A burst is taken from the system in one call: what is kept for later must still wait for the
// deadline and the close as the system's queue would.
TEST(Socket, DatagramsTakenInABurstKeepTheirOrderAndTheDeadline) {
  test::LeakCheck leaks;
  const PacketStreamPtr sender = Must(ListenUdp(Loopback()));
  const PacketStreamPtr receiver = Must(ListenUdp(Loopback()));
  const NetAddr to = receiver->LocalAddr();
  for (const std::string_view text : {"one", "two", "three", "four"}) {
    ASSERT_OK(sender->WriteTo(AsBytes(text), to));
  }
  EXPECT_EQ(AsText(Must(receiver->ReadPacket()).data), "one");
  receiver->SetReadDeadline(kExpired);
  EXPECT_TRUE(FailedWith(receiver->ReadPacket(), kErrTimeout));
  receiver->SetReadDeadline(kNoDeadline);
  {
    const Packet second = Must(receiver->ReadPacket());
    EXPECT_EQ(AsText(second.data), "two");
    EXPECT_EQ(second.addr, sender->LocalAddr());
  }
  EXPECT_EQ(AsText(Must(receiver->ReadPacket()).data), "three");
  receiver->Close();
  EXPECT_TRUE(FailedWith(receiver->ReadPacket(), kErrClosed));
  sender->Close();
  EXPECT_EQ(Buffer::CountInUse(), 0u);
}

// Datagrams lent where the system put them come after those that ReadPacket kept, in runs of at
// most the size asked for, and stay whole while their taker reads another socket on the thread.
// Where the system hands datagrams over one at a time, a read may lend fewer than are waiting.
TEST(Socket, DatagramsReadInPlaceComeInRunsAndOutliveANestedRead) {
  const PacketStreamPtr sender = Must(ListenUdp(Loopback()));
  const PacketStreamPtr receiver = Must(ListenUdp(Loopback()));
  const PacketStreamPtr other = Must(ListenUdp(Loopback()));
  const auto send = [&](const PacketStreamPtr& to, std::string_view text) {
    ASSERT_OK(sender->WriteTo(AsBytes(text), to->LocalAddr()));
  };
  std::vector<std::string> texts;
  std::vector<size_t> runs;
  const PacketViewsTaker collect = [&](std::span<PacketView> views) {
    runs.push_back(views.size());
    for (const PacketView& view : views) {
      EXPECT_EQ(view.addr, sender->LocalAddr());
      texts.emplace_back(AsText(view.data));
    }
  };
  const auto read_in_place = [&](size_t most, size_t count) {
    while (texts.size() < count) ASSERT_OK(receiver->ReadInPlace(most, collect));
  };
  using Texts = std::vector<std::string>;

  for (const std::string_view text : {"a", "b", "c"}) send(receiver, text);
  EXPECT_EQ(AsText(Must(receiver->ReadPacket()).data), "a");
  read_in_place(64, 2);
  EXPECT_EQ(texts, (Texts{"b", "c"}));

  texts.clear();
  runs.clear();
  for (int i = 0; i < 5; ++i) send(receiver, fmt::format("d{}", i));
  read_in_place(2, 5);
  EXPECT_EQ(texts, (Texts{"d0", "d1", "d2", "d3", "d4"}));
  EXPECT_THAT(runs, testing::Each(testing::AllOf(testing::Ge(1u), testing::Le(2u))));

  send(receiver, "outer");
  send(other, "inner");
  std::string outer, inner;
  ASSERT_OK(receiver->ReadInPlace(64, [&](std::span<PacketView> views) {
    ASSERT_OK(other->ReadInPlace(
        64, [&](std::span<PacketView> more) { inner = std::string(AsText(more[0].data)); }));
    outer = std::string(AsText(views[0].data));
  }));
  EXPECT_EQ(outer, "outer");
  EXPECT_EQ(inner, "inner");

  receiver->Close();
  EXPECT_TRUE(FailedWith(receiver->ReadInPlace(64, collect), kErrClosed));
}

// A socket at every address that notes where each datagram was sent to takes them from the system
// in runs as another does, each named with its own: a socket of one family and one of both alike.
TEST(Socket, DatagramsToSeveralAddressesReadInPlaceComeInRunsEachWithItsOwn) {
  const PacketStreamPtr sender = Must(ListenUdp(Loopback()));
  const std::vector<IpAddr> asked = {IpAddr::V4(127, 0, 0, 1), IpAddr::V4(127, 0, 0, 2),
                                     IpAddr::V4(127, 0, 0, 2), IpAddr::V4(127, 0, 0, 1)};
  for (const IpAddr everywhere : {IpAddr::AnyV4(), IpAddr()}) {
    SCOPED_TRACE(everywhere.IsValid() ? "IPv4" : "both families");
    const PacketStreamPtr receiver = Must(ListenUdp({everywhere, 0}, {.note_destination = true}));
    for (const IpAddr& to : asked) {
      ASSERT_OK(sender->WriteTo(AsBytes("ping"), AddrPort{to, receiver->LocalAddr().port()}));
    }
    std::vector<IpAddr> locals;
    size_t runs = 0;
    while (locals.size() < asked.size()) {
      ASSERT_OK(receiver->ReadInPlace(64, [&](std::span<PacketView> views) {
        ++runs;
        for (const PacketView& view : views) locals.push_back(view.local);
      }));
    }
    EXPECT_EQ(locals, asked);
    EXPECT_LT(runs, asked.size());
  }
}

// A socket that serves several peers reads on past what the system tells it of one of them, as
// Windows tells such a socket that a port without a listener refused a datagram. Here the system
// is made to tell it by connecting it to that port, since this one tells only a socket that hears
// one peer alone.
TEST(Socket, APeerThatRefusedADatagramEndsNoReadOfASocketThatServesMany) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "read in place" : "read one by one");
    const AddrPort closed = Must(ListenUdp(Loopback()))->LocalAddr().endpoint();
    const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
    const platform::SocketHandle handle = dynamic_cast<SocketPacketStream&>(*socket).handle();
    ASSERT_FALSE(platform::Connect(handle, closed).error);
    ASSERT_OK(socket->WriteTo(AsBytes("anyone there?"), closed));
    const auto read = [&]() -> Result<std::string> {
      if (!in_place) return std::string(AsText(TRY(socket->ReadPacket()).data));
      std::string text;
      TRY(socket->ReadInPlace(
          8, [&](std::span<PacketView> views) { text = AsText(views.front().data); }));
      return text;
    };
    socket->SetReadDeadline(After(200ms));
    const Result<std::string> meanwhile = read();
    EXPECT_TRUE(FailedWith(meanwhile, kErrTimeout)) << test::ErrorText(meanwhile);

    const PacketStreamPtr back = Must(ListenUdp(closed));
    ASSERT_OK(back->WriteTo(AsBytes("here now"), socket->LocalAddr()));
    socket->SetReadDeadline(After(5s));
    EXPECT_EQ(Must(read()), "here now");
  }
}

// Many datagrams go to the system in one call; one that can't go is lost alone.
TEST(Socket, ABatchOfDatagramsKeepsItsOrderAndLosesOnlyThoseThatCantGo) {
  const PacketStreamPtr sender = Must(ListenUdp(Loopback()));
  const PacketStreamPtr first = Must(ListenUdp(Loopback()));
  const PacketStreamPtr second = Must(ListenUdp(Loopback()));
  const std::string too_long(70000, 'x');
  std::vector<std::string> texts;
  std::vector<OutgoingPacket> batch;
  for (int i = 0; i < 40; ++i) texts.push_back(fmt::format("datagram {}", i));
  for (int i = 0; i < 40; ++i) {
    const PacketStreamPtr& to = i % 3 == 0 ? second : first;
    batch.push_back({AsBytes(texts[i]), to->LocalAddr()});
    if (i == 5) batch.push_back({AsBytes(too_long), first->LocalAddr()});
    if (i == 20) batch.push_back({AsBytes(texts[i]), NetAddr::FromHost("example.com", 53)});
  }
  const Status sent = sender->WriteBatch(batch);
  EXPECT_FALSE(sent);
  EXPECT_EQ(std::ranges::count(batch, false, &OutgoingPacket::sent), 2);
  EXPECT_FALSE(batch[6].sent);
  for (int i = 0; i < 40; ++i) {
    const PacketStreamPtr& at = i % 3 == 0 ? second : first;
    at->SetReadDeadline(After(5s));
    const Packet packet = Must(at->ReadPacket());
    EXPECT_EQ(AsText(packet.data), texts[i]);
    EXPECT_EQ(packet.addr, sender->LocalAddr());
  }
  sender->Close();
  std::vector<OutgoingPacket> after_close = {{AsBytes(texts[0]), first->LocalAddr()}};
  EXPECT_TRUE(FailedWith(sender->WriteBatch(after_close), kErrClosed));
  EXPECT_FALSE(after_close[0].sent);
}

TEST(BufferedConn, FindsADelimiterAcrossReadsWithinItsLimit) {
  const auto open = [](std::string_view text) {
    const auto script = std::make_shared<test::ScriptedStream>(AsBytes(text));
    return BufferedConn(test::WithFaults(script, {.max_read = 1}));
  };
  EXPECT_EQ(std::string(Must(open("a\r\r\nb").PeekUntil("\r\n", 4))), "a\r\r\n");
  EXPECT_TRUE(FailedWith(open("a\r\r\nb").PeekUntil("\r\n", 3), kErrBufferFull));
  EXPECT_TRUE(FailedWith(open("a\r").PeekUntil("\r\n", 9), kErrUnexpectedEof));
  EXPECT_EQ(Buffer::CountInUse(), 0u);
}

// What is buffered comes first, the rest from beneath; the end counts as cut once a byte is in.
TEST(BufferedConn, ReadsInFullThroughWhatItHolds) {
  const auto script = std::make_shared<test::ScriptedStream>(AsBytes("abcdef"));
  BufferedConn reader(test::WithFaults(script, {.max_read = 2}));
  ASSERT_OK(reader.Peek(1));
  std::array<uint8_t, 5> first{};
  ASSERT_OK(reader.ReadFull(first));
  EXPECT_EQ(AsText(first), "abcde");
  std::array<uint8_t, 2> past_end{};
  EXPECT_TRUE(FailedWith(reader.ReadFull(past_end), kErrUnexpectedEof));
  EXPECT_TRUE(FailedWith(reader.ReadFull(past_end), kErrEof));
}

// A stream that its peer has refused unseen, whose writer comes to it only once a retry has left
// it and closed it, or else hears of the refusal at once, or else is not told of it yet.
class RefusedUnseen final : public Stream {
 public:
  static constexpr ErrorCode kRefused{"refused unseen"};

  Result<size_t> Read(MutableBytes) override { return Fail(kRefused); }
  Status Write(ByteView) override {
    if (writes_refused) return Fail(kRefused);
    if (writes_taken) return {};
    writing.Set();
    closed_.Wait();
    return Fail(kErrClosed);
  }
  void Close() override { closed_.Set(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }

  Event writing;
  bool writes_refused = false;
  bool writes_taken = false;

 private:
  Event closed_;
};

// The stream that `refused` stands for, which goes on `next` once refused.
StreamPtr RetriedOnto(const std::shared_ptr<RefusedUnseen>& refused, const StreamPtr& next) {
  return NewRetriedStream(
      refused, [next] { return Result<StreamPtr>(next); },
      [](const StreamPtr&, const Error& error) { return error.Is(RefusedUnseen::kRefused); });
}

// What the writer had handed over when the reader found the stream refused goes on the new one
// with the rest, and neither of them hears of the old one's close.
TEST(RetriedStream, AWriteThatMeetsTheRefusedStreamClosedHasGoneOnTheNewOne) {
  const auto refused = std::make_shared<RefusedUnseen>();
  auto [next, peer] = Pipe(64);
  const StreamPtr stream = RetriedOnto(refused, next);
  TaskGroup tasks;
  tasks.Spawn([&] { EXPECT_OK(stream->Write(AsBytes("hello"))); });
  refused->writing.Wait();
  tasks.Spawn([&] {
    std::array<uint8_t, 8> buffer{};
    const Result<size_t> read = stream->Read(buffer);
    ASSERT_OK(read);
    EXPECT_EQ(AsText(std::span(buffer).first(*read)), "!");
  });
  EXPECT_EQ(AsText(Must(ReadBytes(*peer, 5))), "hello");
  ASSERT_OK(peer->Write(AsBytes("!")));
  tasks.Wait();
  stream->Close();
}

// That `wait`, which fails as the stream takes no more (it gives whether it succeeded), ends by the
// deadline that `set` gives it a moment after it began.
void ExpectWokenByItsDeadline(Stream& stream, const std::function<bool()>& wait,
                              const std::function<void()>& set) {
  Event ended;
  TaskGroup tasks;
  tasks.Spawn([&] {
    EXPECT_FALSE(wait());
    ended.Set();
  });
  Sleep(20ms);
  set();
  EXPECT_OK(ended.Wait(Context().WithTimeout(2s))) << "it waits past its deadline";
  stream.Close();
  tasks.Wait();
}

// When the writer of a stream that its peer refused unseen hears of the refusal: at once, or only
// after its write has been taken.
enum class WriterHears { kAtOnce, kLater };

// A stream that its peer refuses unseen, retried onto a new one that holds four bytes, with the
// new one's peer.
struct RetriedOntoFour {
  StreamPtr stream;
  StreamPtr peer;
};
RetriedOntoFour RetriedOntoFourBytes(WriterHears hears) {
  const auto refused = std::make_shared<RefusedUnseen>();
  refused->writes_refused = hears == WriterHears::kAtOnce;
  refused->writes_taken = hears == WriterHears::kLater;
  auto [next, peer] = Pipe(4);
  return {RetriedOnto(refused, next), peer};
}

// A write whose retry waits for a new stream that takes no more is woken by its deadline, as by a
// Close, wherever that is set from.
TEST(RetriedStream, ADeadlineWakesAWriteWhoseRetryFillsTheNewStream) {
  const auto [stream, peer] = RetriedOntoFourBytes(WriterHears::kAtOnce);
  ExpectWokenByItsDeadline(
      *stream,
      [&] { return static_cast<bool>(stream->Write(AsBytes("more than the new stream takes"))); },
      [&] { stream->SetWriteDeadline(After(10ms)); });
}

// So is a read whose retry waits for a new stream that takes no more, by its own deadline, as that
// of a cancel.
TEST(RetriedStream, ADeadlineWakesAReadWhoseRetryFillsTheNewStream) {
  const auto [stream, peer] = RetriedOntoFourBytes(WriterHears::kLater);
  ASSERT_OK(stream->Write(AsBytes("more than the new stream takes")));
  ExpectWokenByItsDeadline(
      *stream,
      [&] {
        std::array<uint8_t, 8> buffer{};
        return static_cast<bool>(stream->Read(buffer));
      },
      [&] { stream->SetReadDeadline(After(10ms)); });
}

// A read that finds the stream refused while the writer's retry fills the new one waits for that
// retry under its own deadline, and the writer's retry goes on.
TEST(RetriedStream, ADeadlineWakesAReadThatWaitsForTheWritersRetry) {
  const auto [stream, peer] = RetriedOntoFourBytes(WriterHears::kAtOnce);
  const std::string sent = "more than the new stream takes";
  TaskGroup tasks;
  tasks.Spawn([&] { EXPECT_OK(stream->Write(AsBytes(sent))); });
  EXPECT_EQ(AsText(Must(ReadBytes(*peer, 1))), "m");  // the retry is under way
  Event ended;
  tasks.Spawn([&] {
    std::array<uint8_t, 8> buffer{};
    stream->SetReadDeadline(After(50ms));
    EXPECT_TRUE(FailedWith(stream->Read(buffer), kErrTimeout));
    ended.Set();
  });
  EXPECT_OK(ended.Wait(Context().WithTimeout(2s))) << "it waits past its deadline";
  EXPECT_EQ(AsText(Must(ReadBytes(*peer, sent.size() - 1))), sent.substr(1));
  tasks.Wait();
  stream->Close();
}

}  // namespace
}  // namespace kestrune
