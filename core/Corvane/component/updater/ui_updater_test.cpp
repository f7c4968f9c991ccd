#include "core/Corvane/component/updater/ui_updater.h"

#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/constant/path.h"
#include "platform/files.h"
#include "tests/support/http/http_server.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

// Last: on Windows they bring system headers whose macros clash with the runtime's names.
#include <archive.h>
#include <archive_entry.h>

namespace kestrune::updater {
namespace {

namespace fs = std::filesystem;
using test::ErrorText;
using test::Must;

struct Item {
  std::string name;
  std::string content;
  int type = AE_IFREG;
};

std::string Pack(const std::vector<Item>& items, bool zip) {
  std::string packed;
  const std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  if (zip) {
    archive_write_set_format_zip(writer.get());
  } else {
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_gzip(writer.get());
  }
  const auto append = [](archive*, void* to, const void* bytes, size_t size) -> la_ssize_t {
    static_cast<std::string*>(to)->append(static_cast<const char*>(bytes), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open(writer.get(), &packed, nullptr, append, nullptr);
  for (const Item& item : items) {
    const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), item.type);
    archive_entry_set_perm(entry.get(), 0644);
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), item.content.c_str());
    const size_t size = item.type == AE_IFREG ? item.content.size() : 0;
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_write_header(writer.get(), entry.get());
    archive_write_data(writer.get(), item.content.data(), size);
  }
  archive_write_close(writer.get());
  return packed;
}

class UiUpdaterTest : public testing::TestWithParam<bool> {
 protected:
  UiUpdaterTest() {
    Paths().SetHomeDir(home_.path().string());
    SetUiSource({"", host_.Url() + "/ui", ""});
    home_.Write("ui/old.html", "old");
  }

  Status Install(const std::vector<Item>& items) {
    published_.Store(Pack(items, GetParam()));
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
  EXPECT_OK(Install({{"dist/", "", AE_IFDIR}, {"dist/index.html", "hi"}, {"dist/js/app.js", "1"}}));
  EXPECT_EQ(
      Files(),
      (std::map<std::string, std::string>{
          {"ui", "folder"}, {"ui/index.html", "hi"}, {"ui/js", "folder"}, {"ui/js/app.js", "1"}}));
  EXPECT_OK(Install({{"a.html", "a"}, {"b/", "", AE_IFDIR}, {"link", "/", AE_IFLNK}}));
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

INSTANTIATE_TEST_SUITE_P(Kinds, UiUpdaterTest, testing::Values(true, false),
                         [](const auto& kind) { return kind.param ? "Zip" : "TarGz"; });

}  // namespace
}  // namespace kestrune::updater
