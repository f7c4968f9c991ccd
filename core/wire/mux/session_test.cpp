#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/smux.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::mux {
namespace {

using namespace test;

struct Protocol {
  SessionPtr (*client)(StreamPtr);
  SessionPtr (*server)(StreamPtr);
  std::string_view hello;  // opens a stream, sends "hi" and ends it
};
SessionPtr SmuxV2Client(StreamPtr carrier) {
  return NewSmuxClient(std::move(carrier), {.version = 2});
}
SessionPtr SmuxV2Server(StreamPtr carrier) {
  return NewSmuxServer(std::move(carrier), {.version = 2});
}

constexpr Protocol kProtocols[] = {
    {[](StreamPtr carrier) { return NewSmuxClient(std::move(carrier)); },
     [](StreamPtr carrier) { return NewSmuxServer(std::move(carrier)); },
     "0100000003000000 0102020003000000 6869 0101000003000000"},
    {SmuxV2Client, SmuxV2Server, "0200000003000000 0202020003000000 6869 0201000003000000"},
    {NewYamuxClient, NewYamuxServer,
     "000100010000000100000000 000000000000000100000002 6869 000100040000000100000000"},
};

TEST(MuxSession, SpeaksThePublishedFrames) {
  const LeakCheck leaks;
  for (const Protocol& protocol : kProtocols) {
    const Bytes hello = Hex(protocol.hello);
    auto [near, far] = Pipe(4096);
    const SessionPtr client = protocol.client(near);
    const StreamPtr stream = Must(client->OpenStream());
    ASSERT_OK(stream->Write(AsBytes("hi")));
    stream->Close();
    EXPECT_EQ(Must(ReadBytes(*far, hello.size())), hello);
    far->Close();

    // A cut anywhere before the end is an error, never the stream's end.
    for (size_t cut = 0; cut <= hello.size(); ++cut) {
      const SessionPtr server = protocol.server(
          WithFaults(std::make_shared<ScriptedStream>(hello), {.max_read = 1, .cut_at = cut}));
      const Result<StreamPtr> accepted = server->AcceptStream();
      const Result<Bytes> read = accepted ? ReadAll(**accepted, 100) : Fail(accepted.error());
      EXPECT_EQ(read ? AsText(*read) : read.error().text(),
                cut == hello.size() ? "hi" : "unexpected EOF");
    }
  }
}

TEST(MuxSession, CarriesManyStreamsAndEndsAfterTheLast) {
  const LeakCheck leaks;
  for (const Protocol& protocol : kProtocols) {
    const TcpServer server([&](const StreamPtr& conn) {
      const SessionPtr session = protocol.server(conn);
      while (const Result<StreamPtr> stream = session->AcceptStream()) {
        Spawn([stream] { Echo(*stream); });
      }
    });
    SessionPtr client = protocol.client(Must(ConnectTcp({}, server.addr())));
    TaskGroup tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.Spawn([stream = Must(client->OpenStream())] { EXPECT_OK(CheckEcho(*stream, 1 << 20)); },
                  Placement::kNextLoop);
    }
    client.reset();
    tasks.Wait();
  }
}

TEST(MuxSession, AStalledStreamOfAWindowedProtocolHoldsUpOnlyItself) {
  const LeakCheck leaks;
  for (const Protocol& protocol : {kProtocols[1], kProtocols[2]}) {
    auto [near, far] = Pipe();
    const SessionPtr client = protocol.client(near);
    const SessionPtr server = protocol.server(far);
    const StreamPtr stalled = Must(client->OpenStream());
    const StreamPtr unread = Must(server->AcceptStream());
    stalled->SetWriteDeadline(After(100ms));
    EXPECT_TRUE(FailedWith(stalled->Write(Bytes(1 << 20)), kErrTimeout));

    const StreamPtr other = Must(client->OpenStream());
    Spawn([accepted = Must(server->AcceptStream())] { Echo(accepted); });
    EXPECT_OK(CheckEcho(*other, 1 << 20));
    client->Close();
    EXPECT_TRUE(FailedWith(ReadU8(*other), kErrClosed));
  }
}

TEST(MuxSession, SmuxVersionTwoTellsWhatItHasRead) {
  auto [near, far] = Pipe(4096);
  const SessionPtr server = SmuxV2Server(near);
  ASSERT_OK(far->Write(Hex("0200000003000000 0202020003000000 6869")));
  const StreamPtr stream = Must(server->AcceptStream());
  EXPECT_EQ(Must(ReadText(*stream, 2)), "hi");
  // 2 bytes read, and a window of the stream buffer's size.
  EXPECT_EQ(Must(ReadBytes(*far, 16)), Hex("02040800 03000000 02000000 00000100"));
}

TEST(MuxSession, SmuxKeepAliveDropsOnlyASilentPeer) {
  const LeakCheck leaks;
  // The time-out leaves room for a loaded machine to keep a session's tasks waiting a while: each
  // tick judges the time since the last, and a task that runs late hears nothing meanwhile.
  const SmuxConfig beating{.keep_alive_interval = 20ms, .keep_alive_timeout = 300ms};
  auto [near, far] = Pipe();
  const SessionPtr client = NewSmuxClient(near, beating);
  const SessionPtr server = NewSmuxServer(far, beating);
  Sleep(700ms);  // two ticks
  EXPECT_FALSE(client->IsClosed());
  EXPECT_FALSE(server->IsClosed());

  auto [lonely, silent] = Pipe();
  const SessionPtr waiting = NewSmuxServer(lonely, beating);
  Spawn([silent = silent] {
    Bytes buffer(64);
    while (silent->Read(buffer)) {
    }
  });
  EXPECT_TRUE(WaitFor([&] { return waiting->IsClosed(); }));
  silent->Close();
  EXPECT_FALSE(VerifySmuxConfig({.version = 3}));
  EXPECT_FALSE(VerifySmuxConfig({.keep_alive_interval = 10s, .keep_alive_timeout = 5s}));
  EXPECT_FALSE(VerifySmuxConfig({.max_frame_size = 65536}));
  EXPECT_FALSE(VerifySmuxConfig({.receive_buffer = 1000, .stream_buffer = 2000}));
  EXPECT_OK(VerifySmuxConfig({.version = 2, .keep_alive_interval = 10s}));
}

// A tick ends the session when nothing came since the tick before: a peer that vanishes just after
// a tick is judged at the next but one, nearly two time-outs after its last word, and never
// sooner than one.
TEST(MuxSession, SmuxKeepAliveJudgesAPeersLastWordWithinTwoTimeOuts) {
  const LeakCheck leaks;
  constexpr Duration kTimeout = 500ms;
  auto [near, far] = Pipe();
  const SessionPtr session =
      NewSmuxServer(near, {.keep_alive_interval = 50ms, .keep_alive_timeout = kTimeout});
  Spawn([far = far] {
    Bytes buffer(64);
    while (far->Read(buffer)) {
    }
  });
  const Bytes nop = Hex("0103000000000000");
  const TimePoint start = Now();
  ASSERT_OK(far->Write(nop));
  Sleep(start + kTimeout * 5 / 4 - Now());  // just past the first tick
  ASSERT_FALSE(session->IsClosed());
  ASSERT_OK(far->Write(nop));
  const TimePoint last_word = Now();
  EXPECT_TRUE(WaitFor([&] { return session->IsClosed(); }));
  // Ticks run late on a loaded machine, never early.
  EXPECT_GE(Now() - last_word, kTimeout);
  EXPECT_LE(Now() - last_word, 2 * kTimeout + kTimeout / 2);
  far->Close();
}

// A session whose streams hold all that it takes stops reading, and so hears nothing of its peer:
// that silence is its own, and it waits out its reader, who then gets every byte in order.
TEST(MuxSession, SmuxKeepAliveWaitsOutAReaderWhoFallsBehind) {
  const LeakCheck leaks;
  const SmuxConfig beating{.keep_alive_interval = 20ms,
                           .keep_alive_timeout = 300ms,
                           .receive_buffer = 64 << 10,
                           .stream_buffer = 64 << 10};
  auto [near, far] = Pipe(64 << 10);
  const SessionPtr client = NewSmuxClient(near, beating);
  const SessionPtr server = NewSmuxServer(far, beating);
  const StreamPtr opened = Must(client->OpenStream());
  ASSERT_OK(opened->Write(AsBytes("hi")));
  const StreamPtr accepted = Must(server->AcceptStream());
  EXPECT_EQ(Must(ReadText(*accepted, 2)), "hi");
  // A second past three time-outs; what the server got rid of meanwhile is the client's limit, the
  // pipe and the server's outbox.
  EXPECT_LT(Must(CheckStalledRead(*accepted, *opened, 4 << 20, 1s)), size_t(3 << 20));
  EXPECT_FALSE(client->IsClosed());
  EXPECT_FALSE(server->IsClosed());
  client->Close();
  server->Close();
}

// A yamux stream that its user reads at once widens its window with the credit that it gives
// back, and then takes a frame longer than the first window.
TEST(MuxSession, YamuxWidensTheWindowOfAStreamThatIsRead) {
  const LeakCheck leaks;
  auto [near, far] = Pipe(1 << 20);
  const SessionPtr server = NewYamuxServer(near);
  ASSERT_OK(far->Write(Hex("000100010000000100000000")));
  EXPECT_EQ(Must(ReadBytes(*far, 12)), Hex("000100020000000100000000"));
  const auto send_data = [&](uint32_t size) {
    ByteWriter frame;
    frame.Put(Hex("0000000000000001")).U32(size).Put(Bytes(size, 7));
    ASSERT_OK(far->Write(frame.view()));
  };
  send_data(128 << 10);
  const StreamPtr stream = Must(server->AcceptStream());
  EXPECT_EQ(Must(ReadBytes(*stream, 128 << 10)), Bytes(128 << 10, 7));
  // The 128 KiB read, and as much again as the window was.
  EXPECT_EQ(Must(ReadBytes(*far, 12)), Hex("000100000000000100060000"));
  send_data(512 << 10);
  EXPECT_EQ(Must(ReadBytes(*stream, 512 << 10)), Bytes(512 << 10, 7));
  far->Close();
}

// A reader that waits is woken once for frames that arrived together, and takes them in one read.
TEST(MuxSession, YamuxHandsARunOfFramesToAWaitingReaderAtOnce) {
  const LeakCheck leaks;
  auto [near, far] = Pipe(1 << 20);
  const SessionPtr server = NewYamuxServer(near);
  const auto frames = [](int count) {
    ByteWriter run;
    for (int i = 0; i < count; ++i) run.Put(Hex("0000000000000001")).U32(8000).Put(Bytes(8000, 7));
    return run.Take();
  };
  ASSERT_OK(far->Write(Hex("000100010000000100000000")));
  ASSERT_OK(far->Write(frames(2)));
  const StreamPtr stream = Must(server->AcceptStream());
  EXPECT_EQ(Must(ReadBytes(*stream, 16000)), Bytes(16000, 7));
  for (int round = 0; round < 5; ++round) {
    TaskGroup writer;
    writer.Spawn([&] {
      Sleep(20ms);
      ASSERT_OK(far->Write(frames(8)));
    });
    Bytes buffer(64 << 10);
    EXPECT_EQ(Must(stream->Read(buffer)), 64000u);
  }
  far->Close();
}

// A yamux stream that the peer resets before it has answered the opening was never taken, and may
// go again elsewhere; one whose opening the reset answers, or that an answer came for before it,
// was, and its reset is the peer's own word on it.
TEST(MuxSession, YamuxTellsAStreamRefusedUnseenFromOneResetOnceTaken) {
  const LeakCheck leaks;
  const std::pair<std::string_view, ErrorCode> cases[] = {
      {"000100080000000100000000", kErrStreamRefused},
      {"0001000a0000000100000000", kErrConnectionReset},
      {"000100020000000100000000 000100080000000100000000", kErrConnectionReset},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    auto [near, far] = Pipe(4096);
    const SessionPtr client = NewYamuxClient(near);
    const StreamPtr stream = Must(client->OpenStream());
    ASSERT_OK(stream->Write(AsBytes("hi")));
    ASSERT_OK(far->Write(Hex(answer)));
    stream->SetReadDeadline(After(5s));
    const Result<uint8_t> read = ReadU8(*stream);
    EXPECT_TRUE(FailedWith(read, expected)) << ErrorText(read);
    stream->Close();
    client->Close();
    far->Close();
  }
}

// A stream that broke rather than ended, as a relay's does whose other side was reset, ends with a
// reset, so that the peer takes what came before it for no whole; one that its user closes still
// ends with the FIN that it always has. Both ways round, the data goes first.
TEST(MuxSession, YamuxResetsAStreamThatBroke) {
  const LeakCheck leaks;
  for (const bool broke : {false, true}) {
    SCOPED_TRACE(broke);
    auto [near, far] = Pipe(4096);
    const SessionPtr server = NewYamuxServer(near);
    ASSERT_OK(far->Write(Hex("000100010000000100000000")));
    EXPECT_EQ(Must(ReadBytes(*far, 12)), Hex("000100020000000100000000"));
    const StreamPtr stream = Must(server->AcceptStream());
    ASSERT_OK(stream->Write(AsBytes("hi")));
    broke ? stream->Abort() : stream->Close();
    const Bytes expected = Hex(broke ? "000000000000000100000002 6869 000100080000000100000000"
                                     : "000000000000000100000002 6869 000100040000000100000000");
    EXPECT_EQ(Must(ReadBytes(*far, expected.size())), expected);
    far->Close();
  }
  // The peer's reset reads as one after what came before it.
  const SessionPtr server = NewYamuxServer(std::make_shared<ScriptedStream>(
      Hex("000100010000000100000000 000000000000000100000002 6869 000100080000000100000000")));
  const StreamPtr stream = Must(server->AcceptStream());
  EXPECT_EQ(Must(ReadText(*stream, 2)), "hi");
  const Result<uint8_t> read = ReadU8(*stream);
  EXPECT_TRUE(FailedWith(read, kErrConnectionReset)) << ErrorText(read);
}

// A stream opened behind an upload that a slow path still takes is answered only once the peer has
// had what went before it: the session lasts while the path takes that, however little of it goes
// within the peer's patience, and ends once it takes nothing.
TEST(MuxSession, YamuxWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  // At 4 KiB/s the path takes within that patience far less than the session writes at once.
  for (const size_t rate : {size_t(32) << 10, size_t(4) << 10}) {
    SCOPED_TRACE(rate);
    auto [near, far] = TcpPair();
    const auto uplink = std::make_shared<SlowUplink>(near, rate);
    const SessionPtr client = NewYamuxClient(uplink);
    const SessionPtr server = NewYamuxServer(far);
    const StreamPtr upload = Must(client->OpenStream());
    ASSERT_OK(upload->Write(AsBytes("hi")));
    const StreamPtr served = Must(server->AcceptStream());
    EXPECT_EQ(Must(ReadText(*served, 2)), "hi");
    TaskGroup peer;
    peer.Spawn([&] {
      Bytes buffer(16384);
      while (served->Read(buffer)) {
      }
    });
    peer.Spawn([&] {
      while (server->AcceptStream()) {
      }
    });
    ExpectPatienceThroughASlowUpload(client, *uplink, upload);
    server->Close();
    peer.Wait();
  }
}

// A session over a stream of another counts its peer's patience from what the other's carrier
// takes of that stream's frames, and of those that go before them.
TEST(MuxSession, YamuxOverAStreamOfAnotherSessionWaitsForTheAnswerBehindASlowUpload) {
  auto [near, far] = TcpPair();
  const auto uplink = std::make_shared<SlowUplink>(near, 4 << 10);
  const SessionPtr outer = NewSmuxClient(uplink);
  const SessionPtr outer_server = NewSmuxServer(far);
  ExpectYamuxPatienceThroughASlowUpload(Must(outer->OpenStream()), *uplink,
                                        [&] { return outer_server->AcceptStream(); });
  outer->Close();
  outer_server->Close();
}

// A long payload is read whole, through reads that each give a piece, into the buffer that the
// stream is given; a cut in one is no end of the stream.
TEST(MuxSession, HandsOnLongPayloadsWhole) {
  const LeakCheck leaks;
  struct Case {
    SessionPtr (*server)(StreamPtr);
    std::string_view open;  // stream 1 for yamux, 3 for smux
    Bytes (*data)(uint16_t size, uint8_t fill);
  };
  const Case cases[] = {
      {NewYamuxServer, "000100010000000100000000",
       [](uint16_t size, uint8_t fill) {
         return ByteWriter().Put(Hex("0000000000000001")).U32(size).Put(Bytes(size, fill)).Take();
       }},
      {[](StreamPtr carrier) { return NewSmuxServer(std::move(carrier)); }, "0100000003000000",
       [](uint16_t size, uint8_t fill) {
         ByteWriter frame;
         frame.U8(1).U8(2).U8(size & 0xff).U8(size >> 8).Put(Hex("03000000"));
         return frame.Put(Bytes(size, fill)).Take();
       }},
  };
  for (const Case& c : cases) {
    auto [near, far] = Pipe(1 << 20);
    const SessionPtr server = c.server(WithFaults(near, {.max_read = 1000}));
    ASSERT_OK(far->Write(Hex(c.open)));
    ASSERT_OK(far->Write(c.data(20000, 1)));
    const StreamPtr stream = Must(server->AcceptStream());
    EXPECT_EQ(Must(ReadBytes(*stream, 20000)), Bytes(20000, 1));
    ASSERT_OK(far->Write(c.data(5000, 2)));
    EXPECT_EQ(Must(ReadBytes(*stream, 5000)), Bytes(5000, 2));

    const Bytes cut = c.data(5000, 3);
    ASSERT_OK(far->Write(ByteView(cut).first(3000)));
    // Only the peer's sending ends: were it to stop reading too, the session's answer to the
    // stream's opening, should that leave after the cut, would fail first and end it for that.
    ASSERT_OK(far->CloseWrite());
    EXPECT_TRUE(FailedWith(ReadU8(*stream), kErrUnexpectedEof));
  }
}

TEST(MuxSession, EndsOnAViolation) {
  const LeakCheck leaks;
  const std::tuple<const Protocol&, std::string_view, std::string_view> cases[] = {
      {kProtocols[0], "0200000003000000", "smux: invalid protocol"},
      {kProtocols[0], "0104000003000000", "smux: invalid protocol"},
      {kProtocols[1], "0204000003000000", "smux: invalid protocol"},
      {kProtocols[2], "010000000000000100000000", "yamux: invalid frame"},
      {kProtocols[2], "000000000000000100040001", "yamux: receive window exceeded"},
      {kProtocols[2], "000100010000000100000000 000100010000000100000000",
       "yamux: duplicate stream"},
  };
  for (const auto& [protocol, input, expected] : cases) {
    const SessionPtr server = protocol.server(std::make_shared<ScriptedStream>(Hex(input)));
    Result<StreamPtr> accepted;
    while (accepted) accepted = server->AcceptStream();
    EXPECT_EQ(ErrorText(accepted), expected);
  }
}

}  // namespace
}  // namespace kestrune::mux
