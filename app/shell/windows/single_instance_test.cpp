#include "app/shell/single_instance.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <sddl.h>

#include <thread>

#include "app/state/qt_text.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

// Every user of the machine makes pipes in one place, and the name of the one for links follows
// from the support folder: another user may make it before the app does. Such a pipe is made here
// with an owner that is no account of this machine, and lets anyone in.
class SquattedPipe {
 public:
  explicit SquattedPipe(const SingleInstance& instance) {
    m_name = instance.serverName().toStdWString();
    if (!m_name.starts_with(LR"(\\.\pipe\)")) m_name = LR"(\\.\pipe\)" + m_name;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)",
                                                         SDDL_REVISION_1, &descriptor, nullptr);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    m_pipe = CreateNamedPipeW(m_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
    LocalFree(descriptor);
  }
  ~SquattedPipe() { CloseHandle(m_pipe); }

  bool made() const { return m_pipe != INVALID_HANDLE_VALUE; }
  const std::wstring& name() const { return m_name; }
  HANDLE handle() const { return m_pipe; }

  // A client of the pipe, at whichever of its ends is free.
  HANDLE connect() const {
    return CreateFileW(m_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }

 private:
  std::wstring m_name;
  HANDLE m_pipe;
};

// A second start must hand such a pipe nothing, as a link may hold a subscription's secret address.
TEST(SingleInstance, HandsNothingToAPipeThatAnotherUserMadeFirst) {
  const test::TempDir folder;
  const SingleInstance second({.support = fromPath(folder / "support")});
  const SquattedPipe squatted(second);
  ASSERT_TRUE(squatted.made());

  std::string received;
  std::thread squatter([&] {
    const HANDLE pipe = squatted.handle();
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &count, nullptr) && count > 0) {
      received.append(buffer, count);
    }
  });
  const Status handed = second.handOver({"kestrune://install-config?url=https://example.com/s"});
  // A squatter still waiting for a client is let go.
  CloseHandle(squatted.connect());
  squatter.join();
  EXPECT_FALSE(handed);
  EXPECT_EQ(received, "");
}

// The app that starts after him would serve its links as one more end of his pipe, under his list
// of who may connect: it must not listen there, or he could send it links that switch the proxy off
// or change its mode without a word to the user.
TEST(SingleInstance, TakesNoLinksThroughAPipeThatAnotherUserMadeFirst) {
  const test::TempDir folder;
  SingleInstance first({.support = fromPath(folder / "support")});
  const SquattedPipe squatted(first);
  ASSERT_TRUE(squatted.made());
  const HANDLE held = squatted.connect();  // his own end is taken, so the next client reaches ours
  ASSERT_TRUE(first.acquire());
  QStringList received;
  QObject::connect(&first, &SingleInstance::secondStart,
                   [&](const QStringList& given) { received = given; });

  const HANDLE sender = squatted.connect();
  if (sender != INVALID_HANDLE_VALUE) {
    const std::string link = R"(["kestrune://disconnect"])"
                             "\n";
    DWORD written = 0;
    WriteFile(sender, link.data(), static_cast<DWORD>(link.size()), &written, nullptr);
  }
  EXPECT_FALSE(test::eventually([&] { return !received.isEmpty(); }, std::chrono::seconds(2)))
      << received.join(' ').toStdString();
  CloseHandle(sender);
  CloseHandle(held);
}

}  // namespace
}  // namespace kestrune::app
