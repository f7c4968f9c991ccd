#include "core/Corvane/transport/gost/websocket.h"

#include "core/Corvane/transport/gost/mux_conn.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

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
  const auto carrier = std::make_shared<test::ScriptedStream>();
  const StreamPtr conn = test::Must(NewMuxConn(carrier));
  EXPECT_FALSE(carrier->closed());
  conn->Close();
  EXPECT_TRUE(test::WaitFor([&] { return carrier->closed(); }));
}

}  // namespace
}  // namespace kestrune::gost
