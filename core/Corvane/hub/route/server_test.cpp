#include "core/Corvane/hub/route/server.h"

#include "core/Corvane/constant/path.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::route {
namespace {

using test::Must;

// A script of the same user reaches the interface through the unix socket, on each system, and
// in a home named as a user's own folder often is.
TEST(Server, AnswersOnItsUnixSocket) {
  const test::TempDir root;
  for (const std::filesystem::path& home : {root.path(), root.path() / test::kFolderOfAnyName}) {
    SCOPED_TRACE(home.string());
    Paths().SetHomeDir(home.string());
    ReCreateServer({.controller = {.external_controller_unix = "run/api.sock"}});

    const StreamPtr conn = Must(ConnectLocal({}, (home / "run/api.sock").string()));
    conn->SetReadDeadline(After(std::chrono::seconds(10)));
    ASSERT_OK(conn->Write(AsBytes("GET / HTTP/1.0\r\nHost: x\r\n\r\n")));
    const std::string reply = std::string(AsText(Must(ReadAll(*conn, 4096))));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"hello":"corvane"})"
                                "\n"))
        << reply;
    ReCreateServer({});
  }
}

}  // namespace
}  // namespace kestrune::route
