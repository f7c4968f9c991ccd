#include "core/Corvane/component/updater/core_updater.h"

#include "base/encoding.h"
#include "core/wire/crypto/curve25519.h"
#include "platform/files.h"
#include "platform/this_process.h"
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

class CoreUpdaterTest : public testing::Test {
 protected:
  CoreUpdaterTest() { fs::permissions(program_, fs::perms(0750)); }

  static std::string Zip(const std::string& name, const std::string& content) {
    std::string packed;
    const std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(),
                                                             archive_write_free);
    archive_write_set_format_zip(writer.get());
    const auto append = [](archive*, void* to, const void* bytes, size_t size) -> la_ssize_t {
      static_cast<std::string*>(to)->append(static_cast<const char*>(bytes), size);
      return static_cast<la_ssize_t>(size);
    };
    archive_write_open(writer.get(), &packed, nullptr, append, nullptr);
    const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    archive_write_header(writer.get(), entry.get());
    archive_write_data(writer.get(), content.data(), content.size());
    archive_write_close(writer.get());
    return packed;
  }

  static std::string PackageName(std::string_view version) {
    return fmt::format("corvane-{}-{}.zip", platform::BuildTarget(), version);
  }

  std::string Sign(std::string_view version, const std::string& package) const {
    return Base64Encode(crypto::Ed25519Sign(key_, AsBytes(PackageName(version) + "\n" + package)));
  }

  // Publishes one release on the alpha channel, and updates from there.
  Status Update(const std::string& version, const std::string& package,
                const std::string& signature, bool force = false) const {
    const std::string base = "/Ruvano/corvane/releases/download/Prerelease-Alpha/";
    const std::map<std::string, std::string> files = {
        {base + "version.txt", version + "\n"},
        {base + PackageName(version), package},
        {base + PackageName(version) + ".sig", signature}};
    const test::HttpServer host([&](http::Exchange& exchange) {
      const auto file = files.find(exchange.request().target);
      const bool found = file != files.end() && !file->second.empty();
      (void)exchange.Respond({.status = found ? 200 : 404}, found ? file->second : "");
    });
    return UpdateCore(program_, "ALPHA", force,
                      {host.Url(), Base64Encode(crypto::Ed25519PublicKey(key_))});
  }

  const Bytes key_ = Bytes(32, 7);
  const test::TempDir folder_;
  const fs::path program_ = folder_.Write("core", "old");
  const std::string package_ = Zip("../elsewhere", "new");
};

TEST_F(CoreUpdaterTest, InstallsASignedReleaseAndKeepsABackup) {
  // 0750 where the system has such modes.
  const fs::perms mode = fs::status(program_).permissions();
  EXPECT_EQ(ErrorText(Update("1.10.0", package_, Sign("1.10.0", package_))),
            "update error: already using latest version 1.10.0");
  EXPECT_OK(Update("1.10.0", package_, Sign("1.10.0", package_), /*force=*/true));
  EXPECT_EQ(Must(platform::ReadFile(program_)), "new");
  EXPECT_EQ(fs::status(program_).permissions(), mode);
  EXPECT_EQ(Must(platform::ReadFile(folder_ / "corvane-backup/core")), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), {}), 2);
}

TEST_F(CoreUpdaterTest, WhatIsRefusedLeavesEveryFileAsItWas) {
  const std::string folder = Zip("a/", "");
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"../2", package_, "", "get latest version: invalid version text \"../2\""},
      {"2", "", "", "downloading: 404 Not Found"},
      {"2", std::string(32 << 20, 'x'), "",
       "downloading: attempted to read more than 33554432 bytes"},
      {"2", package_, "", "verifying: no signature: 404 Not Found"},
      {"2", package_ + "x", Sign("2", package_),
       "verifying: the signature does not match the package"},
      {"2", package_, Sign("1", package_), "verifying: the signature does not match the package"},
      {"2", folder, Sign("2", folder),
       "unpacking: .zip unpack failed: the target file is a directory"},
  };
  for (const auto& [version, package, signature, text] : cases) {
    EXPECT_EQ(ErrorText(Update(version, package, signature)), text);
    EXPECT_EQ(Must(platform::ReadFile(program_)), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), {}), 1);
  }
}

}  // namespace
}  // namespace kestrune::updater
