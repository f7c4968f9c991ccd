#include "core/Corvane/transport/gun/gun.h"

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::gun {
namespace {

using namespace test;

TEST(Gun, FramesMessages) {
  const auto wire = std::make_shared<ScriptedStream>();
  const Bytes payload(300, 'x');
  ASSERT_OK(NewConn(wire)->Write(payload));
  Bytes messages = wire->written();
  EXPECT_EQ(ToBytes(ByteView(messages).first(8)), Hex("00 0000012f 0a ac02"));

  // Two kinds of empty message, and one with two fields.
  Append(messages, Hex("00 00000002 0a00  00 00000000  00 00000006 0a0161 0a0162"));
  EXPECT_OK(CheckDecoder([](StreamPtr in) -> Result<StreamPtr> { return NewConn(in); }, messages,
                         AsBytes(std::string(300, 'x') + "ab")));
}

// The messages say nothing of how a call ends, so that one that broke, as a relay's does whose
// other side was reset, lets the abort through to the stream beneath, which ends the call as
// broken; one that is closed ends as it always has.
TEST(Gun, PassesAnAbortToTheStreamBeneath) {
  for (const Ending how : {Ending::kClose, Ending::kAbort}) {
    SCOPED_TRACE(static_cast<int>(how));
    const auto [near, far] = TcpPair();
    const StreamPtr call = NewConn(near);
    ASSERT_OK(call->Write(AsBytes("hi")));
    EXPECT_OK(CheckEndBeneath(*call, *far, how));
  }
}

// A call that its server ends within a message's prefix has ended; one whose connection is cut
// there was cut short, and what came of it is no whole.
TEST(Gun, TellsACallEndedWithinAPrefixFromOneCutThere) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    auto [near, far] = Pipe();
    const http::Http2SessionPtr server = http::Http2Session::NewServer(far);
    Client client({.host = "example.com"}, [near = near](const Context&) { return near; });
    const StreamPtr stream = Must(client.Dial({}));
    ASSERT_OK(stream->Write(AsBytes("x")));
    const http::Http2StreamPtr call = Must(server->AcceptRequest());
    ASSERT_OK(Accept(call));
    // One write is one frame of the connection: the start of the prefix comes with "hi".
    ASSERT_OK(call->Write(Hex("00 00000004 0a02 6869  00 0000")));
    EXPECT_EQ(Must(ReadText(*stream, 2)), "hi");
    if (cut) {
      far->Close();
    } else {
      ASSERT_OK(call->CloseWrite());
    }
    const Result<uint8_t> read = ReadU8(*stream);
    EXPECT_TRUE(FailedWith(read, cut ? kErrUnexpectedEof : kErrEof)) << ErrorText(read);
    client.Close();
    server->Close();
  }
}

TEST(Gun, RefusesALengthBeyondItsMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"00 00000003 0a02 6162", "invalid length"},
      {"00 00000001 0a00", "invalid length"},
      {"00 0000000c 0a ffffffffffffffffffff01", "invalid length"},
      {"00 00000003", "unexpected EOF"},
  };
  for (const auto& [hex, expected] : cases) {
    EXPECT_EQ(ErrorText(ReadU8(*NewConn(std::make_shared<ScriptedStream>(Hex(hex))))), expected);
  }
}

TEST(Gun, AnErrorPageIsNotData) {
  const LeakCheck leaks;
  auto [near, far] = Pipe();
  const http::Http2SessionPtr server = http::Http2Session::NewServer(far);
  Client client({.host = "example.com"}, [near = near](const Context&) { return near; });
  const StreamPtr stream = Must(client.Dial({}));

  const http::Http2StreamPtr call = Must(server->AcceptRequest());
  EXPECT_TRUE(IsCall(call->request(), "/GunService/Tun"));
  ASSERT_OK(call->WriteResponse({.status = 502}));
  ASSERT_OK(call->Write(Hex("00 00000003 0a01 61")));
  EXPECT_EQ(ErrorText(ReadU8(*stream)), "unexpected status: 502 Bad Gateway");
}

// A server that goes away refuses, unseen, a call that its client made before it heard so: the
// call goes again, with what had been written to it, on the next connection.
TEST(Gun, ACallRefusedUnseenGoesAgainOnAnotherConnection) {
  const LeakCheck leaks;
  auto [near, far] = Pipe();
  auto [next_near, next_far] = Pipe();
  const auto held = std::make_shared<HeldBack>(near);
  const http::Http2SessionPtr leaving = http::Http2Session::NewServer(far);
  const http::Http2SessionPtr next = http::Http2Session::NewServer(next_far);
  int dialled = 0;
  Client client({.host = "example.com"},
                [&, near = StreamPtr(held), next_near = next_near](const Context&) {
                  return ++dialled == 1 ? near : next_near;
                });

  const StreamPtr first = Must(client.Dial({}));
  ASSERT_OK(first->Write(AsBytes("one")));
  const http::Http2StreamPtr first_call = Must(leaving->AcceptRequest());
  ASSERT_OK(Accept(first_call));
  EXPECT_EQ(Must(ReadText(*NewConn(first_call), 3)), "one");

  held->Hold();
  leaving->StopAccepting();
  const StreamPtr second = Must(client.Dial({}));
  ASSERT_OK(second->Write(AsBytes("two")));
  held->LetThrough();
  TaskGroup server;
  server.Spawn([&] {
    const Result<http::Http2StreamPtr> call = next->AcceptRequest();
    if (!call || !Accept(*call)) return;
    const StreamPtr conn = NewConn(*call);
    if (const Result<std::string> got = ReadText(*conn, 3)) {
      EXPECT_OK(conn->Write(AsBytes(*got)));
    }
    (void)Sleep({}, 100ms);
  });
  second->SetReadDeadline(After(5s));
  const Result<std::string> echoed = ReadText(*second, 3);
  EXPECT_EQ(ErrorText(echoed), "<ok>");
  EXPECT_EQ(echoed.value_or(""), "two");
  EXPECT_EQ(dialled, 2);
  client.Close();
  next->Close();
  server.Wait();
}

// A session over a call counts its peer's patience from what the connection's socket takes of the
// call's messages, beneath the frames of the connection's other calls: a stream opened behind an
// upload through a slow path is waited for while the path drains, and the session ends once it
// takes nothing.
TEST(Gun, ASessionOverACallWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  auto [near, far] = TcpPair();
  const auto uplink = std::make_shared<SlowUplink>(near, 4 << 10);
  const http::Http2SessionPtr connection = http::Http2Session::NewServer(far);
  Client client({.host = "example.com"},
                [uplink](const Context&) -> Result<StreamPtr> { return StreamPtr(uplink); });
  ExpectYamuxPatienceThroughASlowUpload(Must(client.Dial({})), *uplink, [&]() -> Result<StreamPtr> {
    return Accept(TRY(connection->AcceptRequest()));
  });
  client.Close();
  connection->Close();
}

}  // namespace
}  // namespace kestrune::gun
