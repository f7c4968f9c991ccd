#include "helper/service/platform_system.h"

#include <gtest/gtest.h>

#include "platform/this_process.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/result_matchers.h"

namespace kestrune::helper {
namespace {

// The service finds the app's manifest and the core beside its own program however that program's
// folder is named: the copy of this program that runs in such a folder reads the one and hashes
// the other as the service's answer to /ping does.
TEST(HelperInstallation, IsFoundBesideAProgramInAFolderOfAnyName) {
  if (test::InFolderOfAnyName()) {
    const Installation installation = test::Must(ThisInstallation());
    PlatformSystem system({IpAddr::LoopbackV4(), 47890});
    const Result<std::string> manifest = system.ReadText(installation.Manifest());
    const Result<std::string> digest = system.Sha256(installation.Core());
    return test::WriteOutcome(manifest.value_or(test::ErrorText(manifest)) + "\n" +
                              digest.value_or(test::ErrorText(digest)));
  }
  const std::string core = "KestruneCore" + std::string(platform::ProgramSuffix());
  EXPECT_EQ(test::RunInFolderOfAnyName({{"manifest.json", "{}"}, {core, "abc"}}),
            "{}\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrune::helper
