#include "core/Corvane/transport/gost/websocket.h"

#include "core/Corvane/transport/gost/mux_conn.h"
#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"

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

}  // namespace
}  // namespace kestrune::gost
