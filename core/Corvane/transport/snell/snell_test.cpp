#include "core/Corvane/transport/snell/snell.h"

#include <bit>

#include "core/Corvane/transport/snell/pool.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::snell {
namespace {

using namespace test;

// Hands out one byte per read, as the slowest network would.
class Trickle final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer.first(1)); }
};

std::shared_ptr<Conn> Server(ByteView wire, int version, bool trickle = false) {
  StreamPtr in = std::make_shared<ScriptedStream>(wire);
  if (trickle) in = std::make_shared<Trickle>(in);
  return std::make_shared<Conn>(in, "key", version, true);
}

class Versions : public testing::TestWithParam<int> {};

TEST_P(Versions, CarriesRequestsDataAndTheEndOfARequest) {
  const int version = GetParam();
  const auto wire = std::make_shared<ScriptedStream>();
  Conn client(wire, "key", version, false);
  ASSERT_OK(WriteHeader(client, "10.1.2.3", 443, version, version == 4));
  const Bytes data(5000, 0x5a);
  ASSERT_OK(client.Write(data));
  ASSERT_OK(client.HalfClose());
  ASSERT_OK(WriteHeader(client, "example.org", 80, version, false));

  for (const bool trickle : {false, true}) {
    const auto server = Server(wire->written(), version, trickle);
    const Request first = Must(ReadRequest(*server));
    EXPECT_EQ(first.command,
              version == 2 || version == 4 ? Command::kConnectReuse : Command::kConnect);
    EXPECT_EQ(first.destination.ToString(), "10.1.2.3:443");
    Bytes got;
    for (;;) {
      std::array<uint8_t, 700> buffer;
      auto read = server->Read(buffer);
      if (!read) {
        EXPECT_EQ(ErrorText(read), "zero chunk");
        break;
      }
      got.insert(got.end(), buffer.begin(), buffer.begin() + *read);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(Must(ReadRequest(*server)).destination.ToString(), "example.org:80");
  }

  // Cut anywhere, the stream gives a beginning and then fails; it never crashes or invents bytes.
  const ByteView sent = wire->written();
  for (size_t cut = 0; cut < sent.size(); cut += 97) {
    const auto server = Server(sent.first(cut), version);
    (void)ReadRequest(*server);
    std::array<uint8_t, 20000> buffer;
    Result<size_t> read = size_t(0);
    while (read) read = server->Read(buffer);
  }
}

// Only a stream that ends between frames ends cleanly: one cut once a frame's header has come, with
// none or some of its payload, has lost data, for a datagram as for a stream.
TEST_P(Versions, AStreamCutInsideAFrameIsNoCleanEnd) {
  const int version = GetParam();
  const auto wire = std::make_shared<ScriptedStream>();
  Conn client(wire, "key", version, false);
  ASSERT_OK(WriteHeader(client, "a.example", 1, version, false));
  const size_t boundary = wire->written().size();
  ASSERT_OK(client.Write(AsBytes("hello")));
  const size_t header = version >= 4 ? 7 + 16 : 2 + 16;
  const std::pair<size_t, ErrorCode> cuts[] = {
      {boundary, kErrEof},
      {boundary + header, kErrUnexpectedEof},
      {boundary + header + 3, kErrUnexpectedEof},
  };
  const ByteView sent = wire->written();
  for (const auto& [cut, expected] : cuts) {
    SCOPED_TRACE(cut - boundary);
    const auto read = Server(sent.first(cut), version);
    const auto framed = Server(sent.first(cut), version);
    ASSERT_OK(ReadRequest(*read));
    ASSERT_OK(ReadRequest(*framed));
    std::array<uint8_t, 64> buffer;
    const Result<size_t> got = read->Read(buffer);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(expected)) << got.error().text();
    const Result<Buffer> frame = framed->ReadFrame();
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().Is(expected)) << frame.error().text();
  }
}

// A long write is sealed a part at a time; the reader gets it whole and in order all the same.
TEST_P(Versions, CarriesALongWriteWhole) {
  const int version = GetParam();
  const auto wire = std::make_shared<ScriptedStream>();
  Conn client(wire, "key", version, false);
  const Bytes data = PatternBytes(600'000);
  ASSERT_OK(client.Write(data));
  ASSERT_OK(client.HalfClose());
  const auto server = Server(wire->written(), version);
  Bytes got;
  std::vector<uint8_t> buffer(100'000);
  for (Result<size_t> read; (read = server->Read(buffer));) {
    got.insert(got.end(), buffer.begin(), buffer.begin() + *read);
  }
  EXPECT_EQ(got, data);
}

TEST_P(Versions, RefusesAnotherKey) {
  const int version = GetParam();
  const auto wire = std::make_shared<ScriptedStream>();
  Conn client(wire, "key", version, false);
  ASSERT_OK(WriteHeader(client, "a.example", 1, version, false));
  Conn server(std::make_shared<ScriptedStream>(wire->written()), "other", version, true);
  EXPECT_EQ(ErrorText(ReadRequest(server)), "cipher: message authentication failed");
}

TEST_P(Versions, CarriesDatagrams) {
  const int version = GetParam();
  if (version < 3) {
    ScriptedStream wire;
    EXPECT_EQ(ErrorText(WriteUdpHeader(wire, version)), "unsupport UDP version");
    return;
  }
  const auto wire = std::make_shared<ScriptedStream>();
  const auto client = std::make_shared<Conn>(wire, "key", version, false);
  ASSERT_OK(WriteUdpHeader(*client, version));
  const PacketStreamPtr packets = NewPacketConn(client);
  ASSERT_OK(packets->WriteTo(Bytes(100, 7), AddrPort{IpAddr::V4(1, 2, 3, 4), 53}));
  ASSERT_OK(packets->WriteTo(Bytes(kMaxFrame - 9), AddrPort{IpAddr::V4(1, 2, 3, 4), 53}));
  EXPECT_EQ(ErrorText(packets->WriteTo(Bytes(kMaxFrame - 8), AddrPort{IpAddr::V4(1, 2, 3, 4), 53})),
            "snell UDP payload too large");
  ASSERT_OK(packets->WriteTo({}, NetAddr::FromHost("dns.example", 53)));

  const auto server = Server(wire->written(), version, true);
  EXPECT_EQ(Must(ReadRequest(*server)).command, Command::kUdp);
  const Buffer first = Must(server->ReadFrame());
  EXPECT_EQ(ToBytes(first.view().first(9)), Hex("01 00 04 01020304 0035"));
  EXPECT_EQ(first.size(), 109);
  EXPECT_EQ(Must(server->ReadFrame()).size(), kMaxFrame);
  const Packet named = Must(ParseUdpRequest(Must(server->ReadFrame()).view()));
  EXPECT_EQ(named.addr.ToString(), "dns.example:53");
  EXPECT_TRUE(named.data.empty());

  // The server's answers: the ready byte, then one datagram to a frame. One whose frame is whole
  // but whose header can't be taken, of no known address type or cut short, costs only itself.
  const auto back = std::make_shared<ScriptedStream>();
  Conn server_out(back, "key", version, true);
  ASSERT_OK(server_out.Write(Hex("00")));
  for (const std::string_view unusable : {"05 08080808 0035 00", "04 080808", "06 0808"}) {
    ASSERT_OK(server_out.WriteFrame(Hex(unusable)));
  }
  ASSERT_OK(server_out.WriteFrame(
      Must(EncodeUdpResponse(AddrPort{IpAddr::V4(8, 8, 8, 8), 53}, Bytes(40, 1))).view()));
  const PacketStreamPtr reader = NewPacketConn(std::make_shared<Conn>(
      std::make_shared<ScriptedStream>(back->written()), "key", version, false));
  const Packet reply = Must(reader->ReadPacket());
  EXPECT_EQ(reply.addr.ToString(), "8.8.8.8:53");
  EXPECT_EQ(reply.data.size(), 40);
  EXPECT_FALSE(reader->ReadPacket());  // the stream's end still ends the session
}

// The frames say nothing of how a stream ends, so that a request that broke rather than ended, as a
// relay's does whose other side was reset, lets the abort through to the connection beneath, here a
// stream of a session that says so with a reset, and the peer takes what came for no whole, either
// way round; a pooled request sends no empty frame then. One that is closed ends as it always has.
TEST_P(Versions, PassesAnAbortToTheConnectionBeneath) {
  const int version = GetParam();
  struct Case {
    bool pooled;
    bool from_client;
    Ending how;
  };
  for (const auto& [pooled, from_client, how] : {
           Case{false, true, Ending::kClose},
           Case{false, true, Ending::kAbort},
           Case{false, false, Ending::kClose},
           Case{false, false, Ending::kAbort},
           Case{true, true, Ending::kAbort},
       }) {
    SCOPED_TRACE(fmt::format("pooled {} from client {} {}", pooled, from_client, int(how)));
    auto [near, far] = Pipe();
    const mux::SessionPtr near_session = mux::NewYamuxClient(near);
    const mux::SessionPtr far_session = mux::NewYamuxServer(far);
    auto conn = std::make_shared<Conn>(Must(near_session->OpenStream()), "key", version, false);
    const PoolPtr pool =
        Pool::New([&conn](const Context&) -> Result<ConnPtr> { return std::exchange(conn, {}); });
    const StreamPtr client = pooled ? Must(pool->Get({})) : StreamPtr(conn);
    ASSERT_OK(WriteHeader(*client, "example.org", 80, version, pooled));
    MarkReusable(*client);
    ASSERT_OK(client->Write(AsBytes("hi")));
    Conn server(Must(far_session->AcceptStream()), "key", version, true);
    ASSERT_OK(ReadRequest(server));
    EXPECT_EQ(Must(ReadText(server, 2)), "hi");
    ASSERT_OK(server.Write(AsBytes(std::string_view("\0ok", 3))));
    EXPECT_EQ(Must(ReadText(*client, 2)), "ok");
    EXPECT_OK(CheckEndReaches(from_client ? *client : server, from_client ? server : *client, how));
    client->Close();
    server.Close();
    EXPECT_EQ(pool->idle(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Snell, Versions, testing::Values(1, 2, 3, 4));

// Close comes from another task while the request's writer waits for room: it ends the connection
// at once, rather than seal the empty frame beside the write and wait for room of its own, and the
// connection goes back to no pool.
TEST(Snell, APooledConnectionClosedDuringAWriteEndsAndStaysOut) {
  const auto [near, far] = Pipe(64 << 10);
  const PoolPtr pool = Pool::New([near = near](const Context&) -> Result<ConnPtr> {
    return std::make_shared<Conn>(near, "key", 4, false);
  });
  const StreamPtr stream = Must(pool->Get({}));
  ASSERT_OK(WriteHeader(*stream, "example.org", 80, 4, true));
  MarkReusable(*stream);
  Status written;
  TaskGroup writing;
  writing.Spawn([&] { written = stream->Write(Bytes(1 << 20, 'x')); });
  Sleep(200ms);
  std::atomic<bool> closed = false;
  writing.Spawn([&] {
    stream->Close();
    closed = true;
  });
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }, 5s));
  far->Close();  // lets a close that waits go on
  writing.Wait();
  EXPECT_FALSE(written);
  EXPECT_EQ(pool->idle(), 0u);
}

// The same while the request's own empty frame waits on a server that has stopped reading.
TEST(Snell, APooledConnectionClosedDuringItsEmptyFrameEndsAndStaysOut) {
  const auto [near, far] = Pipe(0);
  std::atomic<bool> reading = true;
  std::atomic<bool> stopped = false;
  TaskGroup tasks;
  tasks.Spawn(
      [&, far = far] {
        std::array<uint8_t, 4096> buffer;
        while (reading) {
          far->SetReadDeadline(After(20ms));
          (void)far->Read(buffer);
        }
        stopped = true;
      },
      Placement::kNextLoop);
  const PoolPtr pool = Pool::New([near = near](const Context&) -> Result<ConnPtr> {
    return std::make_shared<Conn>(near, "key", 4, false);
  });
  const StreamPtr stream = Must(pool->Get({}));
  ASSERT_OK(WriteHeader(*stream, "example.org", 80, 4, true));
  MarkReusable(*stream);
  reading = false;
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }, 5s));
  Status ended;
  tasks.Spawn([&] { ended = stream->CloseWrite(); }, Placement::kNextLoop);
  Sleep(200ms);
  const TimePoint start = Now();
  stream->Close();
  EXPECT_LT(Now() - start, 3s);
  far->Close();  // lets a close that waits go on
  tasks.Wait();
  EXPECT_FALSE(ended);
  EXPECT_EQ(pool->idle(), 0u);
}

// An idle connection that the server has ended is not handed out again: the next request goes
// out on a new one rather than fail.
TEST(Snell, APooledConnectionThatTheServerHasEndedIsDialledAnew) {
  const StreamListenerPtr listener = Must(ListenTcp(Loopback()));
  const AddrPort address = listener->Addr().endpoint();
  TaskGroup serving;
  serving.Spawn([&] {
    for (;;) {
      Result<StreamPtr> accepted = listener->Accept();
      if (!accepted) return;
      // One request, ended both ways, and then the connection.
      Conn server(*accepted, "key", 4, true);
      if (!ReadRequest(server)) continue;
      std::array<uint8_t, 16> buffer;
      while (server.Read(buffer)) {
      }
      const uint8_t tunnel = 0;
      (void)server.Write({&tunnel, 1});
      (void)server.HalfClose();
      Sleep(100ms);
      (*accepted)->Close();
    }
  });
  std::atomic<int> dialled = 0;
  const PoolPtr pool = Pool::New([&](const Context& ctx) -> Result<ConnPtr> {
    ++dialled;
    return std::make_shared<Conn>(TRY(ConnectTcp(ctx, address)), "key", 4, false);
  });
  const Context ctx = Context().WithTimeout(5s);
  for (int request = 0; request < 2; ++request) {
    const StreamPtr stream = Must(pool->Get(ctx));
    stream->SetDeadline(ctx.deadline());
    ASSERT_OK(WriteHeader(*stream, "example.org", 80, 4, true));
    MarkReusable(*stream);
    ASSERT_OK(stream->CloseWrite());
    std::array<uint8_t, 16> buffer;
    EXPECT_TRUE(FailedWith(stream->Read(buffer), kErrEof)) << "request " << request;
    stream->Close();
    EXPECT_EQ(pool->idle(), 1u);
    Sleep(300ms);  // the server ends it meanwhile
  }
  EXPECT_EQ(dialled, 2);
  listener->Close();
  serving.Wait();
}

// Two senders of datagrams on one loop, while the server reads none: the one that waits for its
// turn sleeps as a task, and the loop goes on, so that the first comes back once the connection
// ends.
TEST(Snell, DatagramsFromTasksOfOneLoopWaitForTheConnectionAsTasks) {
  const auto [near, far] = Pipe(4096);
  const PacketStreamPtr packets = NewPacketConn(std::make_shared<Conn>(near, "key", 4, false));
  EXPECT_TRUE(TwoWritersOfOneLoopEnd(
      [&] {
        return packets->WriteTo(Bytes(1000), AddrPort{IpAddr::V4(1, 2, 3, 4), 53});
      },
      200ms, [&] { far->Close(); }));
}

TEST(Snell, WritesHeadersAndRepliesAsLaidOut) {
  ScriptedStream wire;
  ASSERT_OK(WriteHeader(wire, "10.1.2.3", 443, 4, true));
  ASSERT_OK(WriteHeader(wire, "10.1.2.3", 443, 3, false));
  ASSERT_OK(WriteUdpHeader(wire, 3));
  EXPECT_EQ(ToBytes(wire.written()), Hex("01050008 31302e312e322e33 01bb"
                                         "01010008 31302e312e322e33 01bb 010600"));
  EXPECT_EQ(ErrorText(WriteHeader(wire, std::string(256, 'a'), 1, 1, false)),
            "snell host must have 1 to 255 bytes");

  const auto reply = [](std::string_view hex) {
    const auto wire = std::make_shared<ScriptedStream>();
    EXPECT_OK(Conn(wire, "key", 4, true).Write(Hex(hex)));
    Conn client(std::make_shared<ScriptedStream>(wire->written()), "key", 4, false);
    return ErrorText(client.ReadReply());
  };
  EXPECT_EQ(reply("00"), "<ok>");
  EXPECT_EQ(reply("022a03616263"), "server reported code: 42, message: abc");
  EXPECT_EQ(reply("020700"), "server reported code: 7, message: ");
  EXPECT_EQ(reply("01"), "command not support");

  const auto request = [](std::string_view hex) {
    return ErrorText(ReadRequest(*std::make_shared<ScriptedStream>(Hex(hex))));
  };
  EXPECT_EQ(request("0201"), "snell invalid protocol version: 2");
  EXPECT_EQ(request("010700"), "snell unknown command: 7");
  EXPECT_EQ(request("01010000"), "snell connect host is empty");
}

TEST(Snell, ParsesDatagramsAsLaidOut) {
  const auto parse = [](std::string_view hex) { return ErrorText(ParseUdpRequest(Hex(hex))); };
  EXPECT_EQ(parse("01"), "snell invalid UDP request");
  EXPECT_EQ(parse("020004"), "snell invalid UDP request");
  EXPECT_EQ(parse("0103616200"), "snell invalid UDP domain request");
  EXPECT_EQ(parse("0100"), "snell invalid UDP IP request");
  EXPECT_EQ(parse("01000401020304"), "snell invalid UDP IPv4 request");
  EXPECT_EQ(parse("010006"), "snell invalid UDP IPv6 request");
  EXPECT_EQ(parse("010005"), "snell invalid UDP address type");
  EXPECT_EQ(
      Must(ParseUdpRequest(Hex("010006 00000000000000000000ffff0a000001 0035"))).addr.ToString(),
      "10.0.0.1:53");
  EXPECT_EQ(ErrorText(ParseUdpResponse(Hex("040808080800"))), "insufficient UDP length");
  EXPECT_EQ(ErrorText(ParseUdpResponse(Hex("050808080800"))), "ip version invalid");
  EXPECT_EQ(ErrorText(EncodeUdpResponse(NetAddr::FromHost("a.example", 1), {})),
            "snell UDP response address invalid");
  // A reply that no frame holds is this datagram's loss, not the association's end.
  const Result<Buffer> large =
      EncodeUdpResponse(AddrPort{IpAddr::V4(8, 8, 8, 8), 53}, Bytes(kMaxFrame));
  EXPECT_TRUE(test::FailedWith(large, kErrMessageTooLong)) << ErrorText(large);
  EXPECT_TRUE(test::FailedWith(
      EncodeUdpRequest(NetAddr::FromHost("a.example", 1), Bytes(kMaxFrame)), kErrMessageTooLong));
}

TEST(Snell, FirstV4FrameIsOneSegmentWhateverItsPadding) {
  const auto wire = std::make_shared<ScriptedStream>();
  Conn client(wire, "key", 4, false);
  ASSERT_OK(client.Write(Bytes(5000, 1)));
  // Salt, sealed header, padding of 256 to 511 bytes and the sealed rest of 1405 bytes.
  const auto server = Server(wire->written(), 4);
  const size_t first = Must(server->ReadFrame()).size();
  EXPECT_GE(first, 894);
  EXPECT_LE(first, 1149);
  EXPECT_EQ(Must(server->ReadFrame()).size(), first + 1421);
  EXPECT_EQ(Must(server->ReadFrame()).size(), 5000 - 2 * first - 1421);
}

TEST(Snell, AReadTakesTheFramesThatHaveArrivedAndThatFit) {
  const auto wire = std::make_shared<ScriptedStream>();
  Conn client(wire, "key", 4, false);
  const Bytes data = PatternBytes(40000);
  ASSERT_OK(client.Write(data));
  ASSERT_OK(client.HalfClose());
  const auto server = Server(wire->written(), 4);
  Bytes got(data.size() + 1000);
  // The first frame, of 894 bytes or more, is larger than the first buffer, and its rest comes
  // alone. All the others come in the next read, and the end after them.
  std::vector<size_t> reads;
  for (MutableBytes room(got); reads.size() < 3; room = room.subspan(reads.back())) {
    reads.push_back(Must(server->Read(room.first(reads.empty() ? 600 : room.size()))));
  }
  EXPECT_EQ(reads[0], 600u);
  EXPECT_GE(reads[1], 894u - 600);
  EXPECT_LE(reads[1], 1149u - 600);
  EXPECT_EQ(reads[0] + reads[1] + reads[2], data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  EXPECT_EQ(ErrorText(server->Read(got)), "zero chunk");
}

TEST(Snell, PaddingLeansItsBitsAway) {
  const auto ones = [](ByteView bytes) {
    size_t count = 0;
    for (const uint8_t byte : bytes) count += std::popcount(byte);
    return count;
  };
  Bytes even(40, 0x0f);  // 160 one bits of 320
  const size_t more = ones(MakePadding(even, 300));
  EXPECT_GE(more, 1513);
  EXPECT_LE(more, 1552);
  even[0] = 0x1f;  // 161
  const size_t fewer = ones(MakePadding(even, 300));
  EXPECT_GE(fewer, 616);
  EXPECT_LE(fewer, 745);
}

}  // namespace
}  // namespace kestrune::snell
