#include "app/shell/single_instance.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <sddl.h>

#include <thread>

#include "app/state/qt_text.h"
#include "tests/support/mains/sandbox.h"

namespace kestrune::app {
namespace {

// Every user of the machine makes pipes in one place, and the name of the one for links follows
// from the support folder: another user may make it before the app does. Such a pipe is made here
// with an owner that is no account of this machine, and must be handed nothing, as a link may hold
// a subscription's secret address.
TEST(SingleInstance, HandsNothingToAPipeThatAnotherUserMadeFirst) {
  const test::TempDir folder;
  const SingleInstance second({.support = fromPath(folder / "support")});
  std::wstring name = second.serverName().toStdWString();
  if (!name.starts_with(LR"(\\.\pipe\)")) name = LR"(\\.\pipe\)" + name;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const HANDLE pipe = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &attributes);
  LocalFree(descriptor);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);

  std::string received;
  std::thread squatter([&] {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &count, nullptr) && count > 0) {
      received.append(buffer, count);
    }
  });
  const Status handed = second.handOver({"kestrune://install-config?url=https://example.com/s"});
  // A squatter still waiting for a client is let go.
  CloseHandle(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  squatter.join();
  CloseHandle(pipe);
  EXPECT_FALSE(handed);
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace kestrune::app
