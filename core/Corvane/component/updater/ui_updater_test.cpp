#include "core/Corvane/component/updater/ui_updater.h"

#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/constant/path.h"
#include "platform/files.h"
#include "tests/support/archive/archive_file.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/http/http_server.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::updater {
namespace {

namespace fs = std::filesystem;
using test::ArchiveForm;
using test::ArchiveItem;
using test::ErrorText;
using test::Must;

class UiUpdaterTest : public testing::TestWithParam<ArchiveForm> {
 protected:
  UiUpdaterTest() {
    Paths().SetHomeDir(home_.path().string());
    SetUiSource({"", host_.Url() + "/ui", ""});
    home_.Write("ui/old.html", "old");
  }

  Status Install(const std::vector<ArchiveItem>& items) {
    published_.Store(PackArchive(items, GetParam()));
    return DownloadUI();
  }

  // Every file under the home folder, by its path there.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      const std::string name = entry.path().lexically_relative(home_.path()).generic_string();
      files[name] = entry.is_symlink()     ? "link"
                    : entry.is_directory() ? "folder"
                                           : Must(platform::ReadFile(entry.path()));
    }
    return files;
  }

  const test::TempDir home_;
  TypedValue<std::string> published_;
  const test::HttpServer host_{
      [this](http::Exchange& exchange) { (void)exchange.Respond({}, published_.Load()); }};
};

TEST_P(UiUpdaterTest, InstallsTheArchiveInPlaceOfTheDashboardAndWithoutItsOneTopFolder) {
  EXPECT_OK(Install(
      {{"dist/", "", ArchiveItem::kFolder}, {"dist/index.html", "hi"}, {"dist/js/app.js", "1"}}));
  EXPECT_EQ(
      Files(),
      (std::map<std::string, std::string>{
          {"ui", "folder"}, {"ui/index.html", "hi"}, {"ui/js", "folder"}, {"ui/js/app.js", "1"}}));
  EXPECT_OK(Install(
      {{"a.html", "a"}, {"b/", "", ArchiveItem::kFolder}, {"link", "/", ArchiveItem::kLink}}));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"ui", "folder"}, {"ui/a.html", "a"}, {"ui/b", "folder"}}));
}

TEST_P(UiUpdaterTest, AnEntryThatLeadsOutOfTheFolderStopsTheInstallBeforeTheDashboardIsTouched) {
  const std::map<std::string, std::string> before = Files();
  for (const std::string name : {"../up", "/root", "a/../../up", "C:drive", "a\\..\\..\\up"}) {
    EXPECT_THAT(ErrorText(Install({{"index.html", "hi"}, {name, "x"}})),
                testing::StartsWith("can't extract compressed file: invalid file path: "))
        << name;
    EXPECT_EQ(Files(), before) << name;
  }
}

// The archive's publisher is a stranger to the user's files and to who may change them.
TEST_P(UiUpdaterTest, FilesKeepNoModeOfTheArchiveThatTheUsersMaskTakesAway) {
  EXPECT_OK(Install({{"open.html", "o", ArchiveItem::kFile, 0777},
                     {"setuid.html", "s", ArchiveItem::kFile, 06777},
                     {"sticky.html", "t", ArchiveItem::kFile, 01666}}));
  const fs::perms taken =
      platform::CreationMask() | fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit;
  for (const std::string name : {"open.html", "setuid.html", "sticky.html"}) {
    const fs::perms installed = fs::status(home_.path() / "ui" / name).permissions();
    EXPECT_EQ(static_cast<int>(installed & taken), 0) << name << std::oct << " " << int(installed);
    EXPECT_NE(static_cast<int>(installed & fs::perms::owner_read), 0) << name;
  }
}

// As a user's own folder, and with it the home, often is.
TEST_P(UiUpdaterTest, InstallsIntoAHomeNamedInLettersBeyondAscii) {
  const fs::path home = home_.path() / test::kFolderOfAnyName;
  Paths().SetHomeDir(home.string());
  ASSERT_OK(platform::WriteFile(home / "ui" / "old.html", "old"));
  EXPECT_OK(Install({{"index.html", "hi"}, {"\u00fcber.html", "about"}}));
  const std::string name = test::kFolderOfAnyName.string();
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"ui", "folder"},
                                                         {"ui/old.html", "old"},
                                                         {name, "folder"},
                                                         {name + "/ui", "folder"},
                                                         {name + "/ui/index.html", "hi"},
                                                         {name + "/ui/\u00fcber.html", "about"}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UiUpdaterTest,
                         testing::Values(ArchiveForm::kZip, ArchiveForm::kTarGz),
                         [](const auto& kind) {
                           return kind.param == ArchiveForm::kZip ? "Zip" : "TarGz";
                         });

}  // namespace
}  // namespace kestrune::updater
