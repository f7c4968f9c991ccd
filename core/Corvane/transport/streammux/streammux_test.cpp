#include "core/Corvane/transport/streammux/client.h"
#include "core/Corvane/transport/streammux/service.h"
#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::streammux {
namespace {

using namespace test;

NetAddr Target() { return AddrPort{IpAddr::V4(192, 0, 2, 1), 80}; }

void EchoRequest(Request request) {
  EXPECT_EQ(request.destination, Target());
  if (!request.packets) return Echo(request.stream);
  while (const Result<Packet> packet = request.packets->ReadPacket()) {
    EXPECT_OK(request.packets->WriteTo(packet->data, packet->addr));
  }
}

Client::Connect To(ServiceOptions options) {
  return [options](const Context&, const NetAddr&) {
    auto [near, far] = Pipe(4096);
    Spawn([far = far, options] { (void)Serve(far, options, EchoRequest); });
    return near;
  };
}

TEST(StreamMux, CarriesStreamsAndDatagramsOverEachProtocol) {
  const LeakCheck leaks;
  for (const Protocol protocol : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2mux}) {
    for (const bool padding : {false, true}) {
      Client client({.protocol = protocol, .padding = padding}, To({.padding = padding}));
      const PacketStreamPtr packets = Must(client.ListenPacket({}, Target()));
      EXPECT_OK(CheckEcho(*Must(client.DialContext({}, Target())), 1 << 20));
      EXPECT_OK(CheckEcho(*packets, NetAddr::FromHost("example.com", 53), 60'000));
      client.Reset();
      EXPECT_FALSE(packets->ReadPacket());
    }
  }
}

// A server that stops taking streams, as one that a reload closes, tells its client so where the
// protocol can: the client's next streams go over a new connection, and those under way go on.
TEST(StreamMux, AServerThatStopsAcceptingSendsTheNextStreamsElsewhere) {
  const LeakCheck leaks;
  for (const Protocol protocol : {Protocol::kYamux, Protocol::kH2mux}) {
    SCOPED_TRACE(int(protocol));
    CancelSource leaving;
    std::atomic<int> dialled = 0;
    Client client({.protocol = protocol}, [&](const Context&, const NetAddr&) {
      auto [near, far] = Pipe(4096);
      const Context accepting = dialled++ == 0 ? leaving.context() : Context();
      Spawn([far = far, accepting] { (void)Serve(far, {}, EchoRequest, accepting); });
      return near;
    });
    const StreamPtr under_way = Must(client.DialContext({}, Target()));
    ASSERT_OK(CheckEcho(*under_way, 1000));
    leaving.Cancel();
    // For the farewell to reach the client.
    Sleep(200ms);
    EXPECT_OK(CheckEcho(*Must(client.DialContext({}, Target())), 1000));
    EXPECT_EQ(dialled, 2);
    EXPECT_OK(CheckEcho(*under_way, 1000));
    under_way->Close();
    client.Reset();
  }
}

// Greets each stream, as a server that speaks first does, and echoes the rest.
void GreetRequest(Request request) {
  if (request.stream->Write(AsBytes("hi"))) Echo(request.stream);
}

// One that the client opened before it heard so, which an h2mux server refuses unseen and a yamux
// one resets before it has taken it, or never reads as it ends a session that has nothing under
// way, goes again, with what had been written to it, over the next connection: be it only the
// empty write that sends the request to a server that speaks first.
TEST(StreamMux, AStreamThatAServerGoingAwayRefusedUnseenGoesAgain) {
  const LeakCheck leaks;
  for (const auto& [protocol, idle] : {std::pair(Protocol::kH2mux, false),
                                       {Protocol::kH2mux, true},
                                       {Protocol::kYamux, false},
                                       {Protocol::kYamux, true}}) {
    SCOPED_TRACE(fmt::format("protocol {}, idle {}", int(protocol), idle));
    CancelSource leaving;
    std::shared_ptr<HeldBack> held;
    std::atomic<int> dialled = 0;
    Client client({.protocol = protocol}, [&](const Context&, const NetAddr&) -> StreamPtr {
      auto [near, far] = Pipe(4096);
      const Context accepting = dialled++ == 0 ? leaving.context() : Context();
      Spawn([far = far, accepting] { (void)Serve(far, {}, GreetRequest, accepting); });
      if (held) return near;
      return held = std::make_shared<HeldBack>(near);
    });
    // A relay for a server that speaks first sends the request with an empty write.
    const StreamPtr under_way = Must(client.DialContext({}, Target()));
    EXPECT_TRUE(NeedHandshake(*under_way));
    ASSERT_OK(under_way->Write({}));
    under_way->SetReadDeadline(After(5s));
    EXPECT_EQ(ErrorText(ReadText(*under_way, 2)), "<ok>");
    if (idle) {
      under_way->Close();
      Sleep(100ms);  // for the server to end the stream too
    }

    held->Hold();
    leaving.Cancel();
    const StreamPtr writing = Must(client.DialContext({}, Target()));
    const StreamPtr listening = Must(client.DialContext({}, Target()));
    EXPECT_TRUE(NeedHandshake(*listening));
    ASSERT_OK(writing->Write(AsBytes("two")));
    ASSERT_OK(listening->Write({}));
    Sleep(100ms);
    held->LetThrough();
    for (const auto& [stream, answer] : {std::pair(writing, "hitwo"), std::pair(listening, "hi")}) {
      stream->SetReadDeadline(After(5s));
      const Result<std::string> got = ReadText(*stream, std::string_view(answer).size());
      EXPECT_EQ(ErrorText(got), "<ok>");
      EXPECT_EQ(got.value_or(""), answer);
      stream->Close();
    }
    EXPECT_EQ(dialled, 2);
    under_way->Close();
    client.Reset();
  }
}

// A stream that broke rather than ended, as a relay's does whose other side was reset, ends with
// the multiplexer's reset, whichever end it broke at and through every layer of a stream, so that
// the other takes what came for no whole; one that is closed ends as it always has.
TEST(StreamMux, AStreamThatBrokeEndsWithAResetEitherWayRound) {
  const LeakCheck leaks;
  for (const Protocol protocol : {Protocol::kYamux, Protocol::kH2mux}) {
    for (const bool from_client : {false, true}) {
      for (const bool broke : {false, true}) {
        SCOPED_TRACE(fmt::format("protocol {}, from the client {}, broke {}", int(protocol),
                                 from_client, broke));
        Mutex mutex;
        StreamPtr served;
        Client client({.protocol = protocol}, [&](const Context&, const NetAddr&) {
          auto [near, far] = Pipe(4096);
          Spawn([far = far, &mutex, &served] {
            (void)Serve(far, {}, [&](Request request) {
              const std::lock_guard lock(mutex);
              served = request.stream;
            });
          });
          return near;
        });
        const StreamPtr opened = Must(client.DialContext({}, Target()));
        ASSERT_OK(opened->Write(AsBytes("hi")));
        ASSERT_TRUE(WaitFor([&] {
          const std::lock_guard lock(mutex);
          return served != nullptr;
        }));
        EXPECT_EQ(Must(ReadText(*served, 2)), "hi");
        ASSERT_OK(served->Write(AsBytes("ok")));
        EXPECT_EQ(Must(ReadText(*opened, 2)), "ok");
        Stream& ending = from_client ? *opened : *served;
        Stream& other = from_client ? *served : *opened;
        broke ? ending.Abort() : ending.Close();
        other.SetReadDeadline(After(5s));
        const Result<uint8_t> read = ReadU8(other);
        EXPECT_TRUE(FailedWith(read, broke ? kErrConnectionReset : kErrEof)) << ErrorText(read);
        opened->Close();
        served->Close();
        client.Reset();
      }
    }
  }
}

// A stream whose reader has stopped, as a paused download's, holds no other stream of the
// connection back, either way, where the protocol has a window for each stream.
TEST(StreamMux, AStreamThatIsNotReadHoldsNoOtherWhereStreamsHaveWindows) {
  for (const Protocol protocol : {Protocol::kYamux, Protocol::kH2mux}) {
    SCOPED_TRACE(fmt::format("protocol {}", int(protocol)));
    const auto served = std::make_shared<Channel<StreamPtr>>(1);
    Client client({.protocol = protocol}, [served](const Context&, const NetAddr&) {
      auto [near, far] = Pipe(4096);
      Spawn([far = far, served] {
        (void)Serve(far, {}, [served](Request request) { (void)served->TrySend(request.stream); });
      });
      return near;
    });
    for (const bool download : {true, false}) {
      SCOPED_TRACE(download ? "download" : "upload");
      EXPECT_OK(CheckPausedStreamHoldsNoOther([&] { return client.DialContext({}, Target()); },
                                              *served, download, 1 << 20, 10s));
    }
    client.Reset();
  }
}

TEST(StreamMux, SpeaksTheKnownBytesAndReportsARefusal) {
  const LeakCheck leaks;
  auto [near, far] = Pipe(4096);
  Client client({Protocol::kSmux}, [near = near](const Context&, const NetAddr&) { return near; });
  const StreamPtr stream = Must(client.DialContext({}, Target()));
  ASSERT_OK(stream->Write(AsBytes("hi")));
  const Bytes expected = Hex("0000 0100000003000000 01020b0003000000 0000 01c00002010050 6869");
  EXPECT_EQ(Must(ReadBytes(*far, expected.size())), expected);
  ASSERT_OK(far->Write(Hex("0102040003000000 01 02 6e6f")));
  EXPECT_EQ(ErrorText(ReadU8(*stream)), "remote error: no");
  far->Close();
}

TEST(StreamMux, PaddingEndsAfterSixteenRecords) {
  Bytes wire;
  for (int i = 0; i < 16; ++i) Append(wire, Hex("0001 0002 78 ffff"));
  Append(wire, AsBytes("bare"));
  EXPECT_OK(CheckDecoder([](StreamPtr in) -> Result<StreamPtr> { return WithPadding(in); }, wire,
                         AsBytes("xxxxxxxxxxxxxxxxbare")));
}

TEST(StreamMux, TheServerRefusesWhatItWasNotSetUpFor) {
  const LeakCheck leaks;
  EXPECT_EQ(ErrorText(Serve(std::make_shared<ScriptedStream>(Hex("0000")), {.padding = true}, {})),
            "non-padded connection rejected");
  Client client({.brutal = {true, 1'000'000, 1'000'000}}, To({}));
  EXPECT_EQ(ErrorText(client.DialContext({}, Target())),
            "brutal exchange: remote error: brutal is not enabled by the server");
}

}  // namespace
}  // namespace kestrune::streammux
