#include "platform/windows/owner_only.h"

#include <gtest/gtest.h>

#include "platform/windows/system_headers.h"
// After the system headers.
#include <sddl.h>

#include "platform/files.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/system_account_access.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

std::wstring AccessText(const SECURITY_ATTRIBUTES& attributes) {
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      attributes.lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring access = text != nullptr ? text : L"";
  LocalFree(text);
  return access;
}

// What only the user may reach the system's account may reach as well, as it may a user's profile:
// the core that the helper service starts for TUN mode runs as that account and reads the
// configuration that the app wrote. Nobody else is granted anything, and what a folder holds
// inherits the same.
TEST(OwnerOnly, GrantsTheUserAndTheSystemAlone) {
  const std::wstring user = Must(OwnSid(TokenUser));
  EXPECT_EQ(AccessText(*Must(OwnerOnlyAttributes(false))),
            L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)");
  EXPECT_EQ(AccessText(*Must(OwnerOnlyAttributes(true))),
            L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)");
}

// Where the core that the helper service starts, as the system's account, makes a file or a folder
// in the support folder, or in a folder made in it, it makes it for the user whom the folder was
// made for: the lists of such folders, as the system gives them, read as his.
TEST(OwnerOnly, FoldersMadeForTheUserReadAsHis) {
  const test::TempDir dir;
  const std::filesystem::path support = dir / "support", providers = support / "providers";
  ASSERT_OK(MakeFolders(providers));
  const std::string user = Narrow(Must(OwnSid(TokenUser)));
  for (const std::filesystem::path& folder : {support, providers}) {
    const std::string list = AccessListOf(folder).value_or("");
    EXPECT_EQ(OwnerOnlyAccount("S-1-5-18", list), user) << list;
  }
}

// The core that the helper service starts, as the system's account, takes as its home the support
// folder that the app makes, by the list that the system gives of it, for the user of the app's
// process, and no folder of the system's.
TEST(OwnerOnly, TheSystemTakesAsItsHomeTheSupportFolderOfTheAppsUser) {
  const test::TempDir dir;
  const std::filesystem::path support = dir / "support";
  ASSERT_OK(MakeFolders(support));
  const IsUser is_app_user = IsAccount(Must(UserSidOf(GetCurrentProcessId())));
  EXPECT_OK(TakesHome("S-1-5-18", AccessListOf(support).value_or(""), is_app_user));
  std::wstring system(MAX_PATH, L'\0');
  system.resize(GetSystemDirectoryW(system.data(), MAX_PATH));
  EXPECT_FALSE(TakesHome("S-1-5-18", AccessListOf(system).value_or(""), is_app_user));
  EXPECT_FALSE(IsAccount(L"not a SID")(Narrow(Must(OwnSid(TokenUser)))));
}

}  // namespace
}  // namespace kestrune::platform
