#include "platform/blocking_socket.h"

#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using test::Must;

TEST(BlockingSocket, CarriesBytesAndKeepsToItsLimits) {
  const auto listener = Must(ListenBlocking({IpAddr::LoopbackV4(), 0}));
  EXPECT_TRUE(test::FailedWith(listener->Accept(10ms), kErrTimeout));

  auto client = Must(ConnectBlocking(listener->address(), 5s));
  const auto server = Must(listener->Accept(5s));
  EXPECT_EQ(client->peer(), listener->address());
  ASSERT_OK(client->Write(AsBytes(std::string_view("ping"))));
  uint8_t buffer[16];
  EXPECT_EQ(Must(server->Read(buffer, 5s)), 4u);
  EXPECT_TRUE(test::FailedWith(server->Read(buffer, 10ms), kErrTimeout));

  client.reset();
  EXPECT_EQ(Must(server->Read(buffer, 5s)), 0u) << "the end of the stream";
}

TEST(BlockingSocket, RefusedConnectionsFailAtOnce) {
  AddrPort closed;
  {
    const auto listener = Must(ListenBlocking({IpAddr::LoopbackV4(), 0}));
    closed = listener->address();
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::FailedWith(ConnectBlocking(closed, 20s), kErrConnectionRefused));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace kestrune::platform
