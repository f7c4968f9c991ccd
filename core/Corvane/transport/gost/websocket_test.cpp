#include "core/Corvane/transport/gost/websocket.h"

#include "core/Corvane/transport/gost/mux_conn.h"
#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::gost {
namespace {

TEST(GostWebsocket, WritesHeaderNamesInTheirCanonicalForm) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"host", "Host"},
      {"a--b", "A--B"},
      {"", ""}};
  for (const auto& [name, canonical] : names) EXPECT_EQ(CanonicalHeaderName(name), canonical);
}

TEST(GostWebsocket, ClosesTheSessionWithItsStream) {
  // The carrier stays open until it is closed, as a connection does: one that ended at once would
  // end the session, now and then before its stream was opened.
  auto [carrier, server] = Pipe(1 << 16);
  const StreamPtr conn = test::Must(NewMuxConn(carrier));
  server->SetReadDeadline(Now() + 10s);
  EXPECT_OK(ReadBytes(*server, 8));  // the stream's SYN
  conn->Close();
  EXPECT_OK(ReadAll(*server, 64));  // up to the carrier's end
}

// smux tells no stream's reset, so the session's own stream that broke, as a relay's does whose
// program's connection was reset, breaks the connection beneath, and the server takes what came for
// no whole; one that is closed ends as it always has. A server's that broke comes, likewise, as the
// reset of the connection, which the stream reads as such.
TEST(GostWebsocket, PassesAnAbortToTheConnectionBeneath) {
  for (const test::Ending how : {test::Ending::kClose, test::Ending::kAbort}) {
    for (const bool from_client : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, static_cast<int>(how)));
      const auto [near, far] = test::TcpPair();
      const StreamPtr client = test::Must(NewMuxConn(near));
      const mux::SessionPtr session = mux::NewSmuxServer(far, SmuxSettings());
      const StreamPtr server = test::Must(session->AcceptStream());
      if (from_client) {
        EXPECT_OK(test::CheckEndCrosses(*client, *server, from_client, how));
      } else {
        ASSERT_OK(server->Write(AsBytes("hi")));
        EXPECT_EQ(test::Must(test::ReadText(*client, 2)), "hi");
        how == test::Ending::kAbort ? far->Abort() : server->Close();
        EXPECT_OK(test::CheckReadEnd(*client, how));
        client->Close();
      }
      session->Close();
    }
  }
}

}  // namespace
}  // namespace kestrune::gost
