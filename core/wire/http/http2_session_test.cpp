#include "core/wire/http/http2_session.h"

#include "base/scope_exit.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::http {
namespace {

using namespace test;

class Http2SessionTest : public testing::Test {
 protected:
  Http2SessionTest() {
    auto [near, far] = Pipe();
    client_ = Http2Session::NewClient(near);
    server_ = Http2Session::NewServer(far);
  }

  Http2StreamPtr Open() {
    return Must(client_->OpenRequest({.method = "POST",
                                      .target = "/a?b",
                                      .host = "example.com",
                                      .headers = {{"X-Up", "1"}, {"Connection", "close"}}}));
  }

  const LeakCheck leaks_;
  Http2SessionPtr client_;
  Http2SessionPtr server_;
};

TEST_F(Http2SessionTest, CarriesHeadsBodiesAndTrailersBeyondTheWindows) {
  const Http2StreamPtr stream = Open();
  const Http2StreamPtr served = Must(server_->AcceptRequest());
  EXPECT_EQ(served->request().target, "/a?b");
  EXPECT_EQ(served->request().host, "example.com");
  EXPECT_EQ(served->request().headers, (Headers{{"X-Up", "1"}}));
  ASSERT_OK(served->WriteResponse({.status = 201, .headers = {{"X-Down", "2"}}}));
  Spawn([served] {
    for (Bytes piece(1 << 16); const Result<size_t> count = served->Read(piece);) {
      EXPECT_OK(served->Write(ByteView(piece).first(*count)));
    }
    EXPECT_OK(served->WriteTrailers({{"X-Done", "3"}}));
  });
  EXPECT_OK(CheckEcho(*stream, 10 << 20));
  const ResponseHead response = Must(stream->ReadResponse());
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.headers.Get("x-down"), "2");
  ASSERT_OK(stream->CloseWrite());
  EXPECT_TRUE(FailedWith(ReadU8(*stream), kErrEof));
  EXPECT_EQ(stream->Trailers().Get("x-done"), "3");
}

TEST_F(Http2SessionTest, ClosingDeliversWhatWasWrittenAndAResetIsNoEnd) {
  const Http2StreamPtr closed = Open();
  const Http2StreamPtr reset = Open();
  const Http2StreamPtr first = Must(server_->AcceptRequest());
  const Http2StreamPtr second = Must(server_->AcceptRequest());
  const Bytes body = PatternBytes(500'000);
  ASSERT_OK(closed->Write(body));
  closed->Close();
  reset->Reset();
  client_.reset();
  EXPECT_EQ(Must(ReadAll(*first, body.size())), body);
  EXPECT_TRUE(FailedWith(ReadAll(*second, 1), kErrConnectionReset));
}

// A server's streams hold what arrives for them against the connection's window until it is read,
// whether or not the body has ended by then: bodies beyond that window all come, each read only
// once the next request, opened after its end, has arrived.
TEST_F(Http2SessionTest, BodiesBeyondTheConnectionsWindowComeWhenReadAfterTheirEnds) {
  constexpr int kBodies = 80;
  // Short of the stream's window, which an empty end would wait for.
  const Bytes body = PatternBytes((1 << 20) - 1);
  std::vector<Http2StreamPtr> streams;
  TaskGroup client;
  const ScopeExit wait([&] { client.Wait(); });
  client.Spawn([&] {
    for (int i = 0; i < kBodies; ++i) {
      streams.push_back(Open());
      streams.back()->SetWriteDeadline(After(5s));
      ASSERT_OK(streams.back()->Write(body));
      ASSERT_OK(streams.back()->CloseWrite());
    }
  });
  Http2StreamPtr served = Must(server_->AcceptRequest());
  for (int i = 0; i < kBodies; ++i) {
    const Http2StreamPtr next = i + 1 < kBodies ? Must(server_->AcceptRequest()) : nullptr;
    served->SetReadDeadline(After(5s));
    ASSERT_EQ(Must(ReadAll(*served, body.size())), body) << i;
    served = next;
  }
}

// A request that the server had not taken yet when it stopped taking them was never looked at, and
// its client hears that it may send it again.
TEST_F(Http2SessionTest, ARequestNotTakenWhenAcceptingStopsIsRefused) {
  const Http2StreamPtr stream = Open();
  ASSERT_TRUE(WaitFor([&] { return server_->NumStreams() == 1; }));
  server_->StopAccepting();
  stream->SetReadDeadline(After(5s));
  EXPECT_EQ(ErrorText(stream->ReadResponse()), kErrStreamRefused.text);
}

TEST(Http2Session, GivesUpOnASilentPeerAndOnAnIdleOne) {
  const LeakCheck leaks;
  for (const mux::Liveness liveness :
       {mux::Liveness{.ping_after = 10ms, .ping_patience = 10ms}, {.idle_timeout = 10ms}}) {
    auto [near, far] = Pipe(4096);
    const Http2SessionPtr session = Http2Session::NewServer(near, {.liveness = liveness});
    EXPECT_TRUE(WaitFor([&] { return session->IsClosed(); }));
  }
}

// A stream that broke rather than ended, as a relay's does whose other side was reset, ends with a
// reset after what it wrote, either way round, and one that its user closes with the end of its
// body. A peer that takes the resets that close a tunnel for its end still reads that one as a
// reset.
TEST(Http2Session, ResetsAStreamThatBroke) {
  const LeakCheck leaks;
  for (const bool reset_is_end : {false, true}) {
    for (const bool from_client : {false, true}) {
      for (const bool broke : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", reset_is_end, from_client, broke));
        auto [near, far] = Pipe();
        const Http2SessionPtr client =
            Http2Session::NewClient(near, {.reset_is_end = reset_is_end});
        const Http2SessionPtr server = Http2Session::NewServer(far, {.reset_is_end = reset_is_end});
        const Http2StreamPtr opened =
            Must(client->OpenRequest({.method = "CONNECT", .host = "example.com:80"}));
        const Http2StreamPtr served = Must(server->AcceptRequest());
        ASSERT_OK(served->WriteResponse({}));
        EXPECT_EQ(Must(opened->ReadResponse()).status, 200);
        Stream& writer = from_client ? static_cast<Stream&>(*opened) : *served;
        Stream& reader = from_client ? static_cast<Stream&>(*served) : *opened;
        ASSERT_OK(writer.Write(AsBytes("hi")));
        broke ? writer.Abort() : writer.Close();
        EXPECT_EQ(Must(ReadText(reader, 2)), "hi");
        const Result<uint8_t> read = ReadU8(reader);
        EXPECT_TRUE(FailedWith(read, broke ? kErrConnectionReset : kErrEof)) << ErrorText(read);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::http
