#include "app/core_link/ipc_transport.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <map>

#include "platform/windows/system_headers.h"
// After the system headers.
#include <aclapi.h>
#include <sddl.h>

#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::await;
using test::Must;

// What each account that the pipe's access list names may do.
std::map<std::string, ACCESS_MASK> Granted(const QString& address) {
  std::map<std::string, ACCESS_MASK> granted;
  const HANDLE pipe = CreateFileW(address.toStdWString().c_str(), READ_CONTROL, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ACL* access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &access, nullptr, &descriptor);
  CloseHandle(pipe);
  if (code != ERROR_SUCCESS || access == nullptr) return {{"everyone", GENERIC_ALL}};
  for (DWORD index = 0; index < access->AceCount; ++index) {
    ACE_HEADER* entry = nullptr;
    GetAce(access, index, reinterpret_cast<void**>(&entry));
    if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry);
    char* sid = nullptr;
    ConvertSidToStringSidA(&allowed->SidStart, &sid);
    granted[sid] |= allowed->Mask;
    LocalFree(sid);
  }
  LocalFree(descriptor);
  return granted;
}

// The helper service runs the core as the system's account, and as that account looks at who
// serves the pipe before it starts one: an access list that names the app's user alone would turn
// both away. Nobody else is let in, and the core that then connects is taken as before.
TEST(IpcTransport, LetsTheSystemsAccountConnectAsWell) {
  IpcTransport transport;
  const QString address = Must(transport.listen());
  const std::map<std::string, ACCESS_MASK> granted = Granted(address);
  const ACCESS_MASK readAndWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  EXPECT_TRUE(granted.contains("S-1-5-18") &&
              (granted.at("S-1-5-18") & readAndWrite) == readAndWrite);
  EXPECT_EQ(granted.size(), 2u);

  QLocalSocket core;
  core.connectToServer(address);
  ASSERT_TRUE(core.waitForConnected());
  Must(await(transport.accept(QCoreApplication::applicationPid())));
  EXPECT_TRUE(transport.isConnected());
}

}  // namespace
}  // namespace kestrune::app
