#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/wire/mux/smux.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::mux {
namespace {

using namespace test;

struct Protocol {
  SessionPtr (*client)(StreamPtr);
  SessionPtr (*server)(StreamPtr);
  std::string_view hello;  // opens a stream, sends "hi" and ends it
};
constexpr Protocol kProtocols[] = {
    {NewSmuxClient, NewSmuxServer, "0100000003000000 0102020003000000 6869 0101000003000000"},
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

TEST(MuxSession, AStalledYamuxStreamHoldsUpOnlyItself) {
  const LeakCheck leaks;
  auto [near, far] = Pipe();
  const SessionPtr client = NewYamuxClient(near);
  const SessionPtr server = NewYamuxServer(far);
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

TEST(MuxSession, EndsOnAViolation) {
  const LeakCheck leaks;
  const std::tuple<const Protocol&, std::string_view, std::string_view> cases[] = {
      {kProtocols[0], "0200000003000000", "smux: invalid protocol"},
      {kProtocols[0], "0104000003000000", "smux: invalid protocol"},
      {kProtocols[1], "010000000000000100000000", "yamux: invalid frame"},
      {kProtocols[1], "000000000000000100040001", "yamux: receive window exceeded"},
      {kProtocols[1], "000100010000000100000000 000100010000000100000000",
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
