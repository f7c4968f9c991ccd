#include "core/Corvane/listener/trojan/server.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/trojan/trojan.h"
#include "core/runtime/socket.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::listener {
namespace {

using namespace std::chrono_literals;

TEST(TrojanInbound, LogsEachUserInByTheirOwnWholeKey) {
  const test::EchoInbound inbound(
      "type: trojan, allow-insecure: true, "
      "users: [{username: alice, password: secret}, {username: bob, password: hunter2}]");
  // The user that the key logs in, or "" when it is refused.
  const auto login = [&](const trojan::UserKey& key) -> std::string {
    const StreamPtr conn = test::Must(ConnectTcp({}, test::Loopback(inbound.port())));
    conn->SetReadDeadline(After(10s));
    EXPECT_OK(trojan::WriteHeader(*conn, key, {trojan::Command::kTcp, test::Loopback(7)}));
    // A server that refused the key has closed the connection on the rest of the header, unread,
    // which resets it, and the reset may be back before this write: only the echo tells.
    (void)conn->Write(AsBytes("x"));
    uint8_t echoed = 0;
    const Status read = ReadFull(*conn, MutableBytes(&echoed, 1));
    conn->Close();
    return read ? inbound.Seen().back().in_user : "";
  };
  EXPECT_EQ(login(trojan::Key("hunter2")), "bob");
  EXPECT_EQ(login(trojan::Key("secret")), "alice");
  for (const size_t at : {size_t{0}, size_t{55}}) {
    trojan::UserKey near = trojan::Key("secret");
    near[at] ^= 1;
    EXPECT_EQ(login(near), "") << at;
  }
}

}  // namespace
}  // namespace kestrune::listener
