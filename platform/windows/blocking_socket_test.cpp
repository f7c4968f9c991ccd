#include "platform/blocking_socket.h"

#include "platform/child_process.h"
#include "platform/windows/windows_error.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using test::Must;

// The helper service starts the core while it holds the connection that asked for it: a core that
// took the connection with it would keep it open after the service is done with it.
TEST(BlockingSocket, AChildStartedMeanwhileKeepsNoAcceptedConnection) {
  const auto listener = Must(ListenBlocking({IpAddr::LoopbackV4(), 0}));
  auto client = Must(ConnectBlocking(listener->address(), 5s));
  auto served = Must(listener->Accept(5s));

  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::string folder = Narrow(system);
  // A child that lives for two seconds and says nothing.
  const int child = Must(
      StartChild(folder + "\\cmd.exe",
                 {.arguments = {"/c", folder + "\\ping.exe", "-n", "3", "127.0.0.1", ">nul"}}));
  served.reset();
  uint8_t buffer[16];
  const Result<size_t> read = client->Read(buffer, 1s);
  EXPECT_TRUE(StopChild(child, 0ms)) << "the child outlived the read";
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, 0u) << "the end of the stream";
}

}  // namespace
}  // namespace kestrune::platform
