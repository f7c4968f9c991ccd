#include "core/Corvane/component/updater/core_updater.h"

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/component/http/request.h"
#include "core/Corvane/constant/identity.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "core/wire/archive/archive.h"
#include "core/wire/crypto/curve25519.h"
#include "platform/files.h"
#include "platform/this_process.h"

namespace kestrune::updater {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPackageLimit = 32 << 20;
constexpr size_t kProgramLimit = 256 << 20;
constexpr size_t kSmallFileLimit = 1024;

// The body, which must be shorter than `limit`.
Result<std::string> Get(const std::string& url, Duration timeout, size_t limit) {
  const http::Response response =
      TRY(http::HttpRequest(Context().WithTimeout(timeout), url, {.zero_trust = true}),
          "http request failed");
  if (response.status != 200) return Fail("{}", response.StatusLine());
  const Result<Bytes> body = response.ReadBody(limit - 1);
  if (body) return std::string(AsText(*body));
  if (body.error().Is(kErrMessageTooLong))
    return Fail("attempted to read more than {} bytes", limit);
  return Fail(body.error());
}

std::string ChannelUrl(std::string_view host, std::string_view channel) {
  const bool alpha = EqualsIgnoreCase(channel, "alpha") ||
                     (!EqualsIgnoreCase(channel, "release") && kEngineVersion.starts_with("alpha"));
  return fmt::format("{}/Ruvano/corvane/releases/{}/", TrimSuffix(host, "/"),
                     alpha ? "download/Prerelease-Alpha" : "latest/download");
}

Result<std::string> GetLatestVersion(const std::string& url) {
  const std::string body = TRY(Get(url, 5s, kSmallFileLimit));
  const std::string_view version = TrimRight(body, "\r\n");
  // It becomes part of a URL and of a file name.
  const bool plain = std::all_of(version.begin(), version.end(),
                                 [](char c) { return IsLetterOrDigit(c) || Contains(".-_", c); });
  if (version.empty() || !plain) return Fail("invalid version text {}", Quote(version));
  return std::string(version);
}

Status Verify(const std::string& url, const std::string& name, std::string_view package,
              std::string_view key) {
  const std::string published = TRY(Get(url + ".sig", 90s, kSmallFileLimit), "no signature");
  const Bytes signature = Base64Decode(published).value_or(Bytes());
  const std::string message = Join({name, package}, "\n");
  if (crypto::Ed25519Verify(Base64Decode(key).value_or(Bytes()), AsBytes(message), signature)) {
    return {};
  }
  return Fail("the signature does not match the package");
}

// The program is the package's first entry.
Result<std::string> Unpack(std::string_view package) {
  log::Infoln("updater: unpacking package");
  std::optional<archive::Entry> first;
  TRY(archive::ForEachEntry(package, kProgramLimit, [&](archive::Entry& entry) {
    first = std::move(entry);
    return false;
  }));
  if (!first) return Fail("no files in the zip archive");
  if (first->kind == archive::Entry::Kind::kFolder) return Fail("the target file is a directory");
  if (first->content.empty()) return Fail("the target file is empty");
  return std::move(first->content);
}

Status Install(std::string_view package, const fs::path& program) {
  const fs::path update_folder = program.parent_path() / "corvane-update";
  const fs::path staged = update_folder / program.filename();
  const fs::path backup = program.parent_path() / "corvane-backup" / program.filename();
  const ScopeExit tidy([&] { (void)platform::RemoveAll(update_folder); });

  const std::string content = TRY(Unpack(package), "unpacking: .zip unpack failed");
  TRY(platform::WriteFile(staged, content), "unpacking");
  std::error_code code;
  const fs::perms permissions = fs::status(program, code).permissions();
  if (!code) fs::permissions(staged, permissions, code);
  if (code) return Fail("unpacking: {}", Error::FromSystem(code));

  log::Infoln("updater: backing up current ExecFile:{} to {}", program.string(), backup.string());
  fs::create_directory(backup.parent_path(), code);
  if (fs::rename(program, backup, code); code)
    return Fail("backuping: {}", Error::FromSystem(code));
  if (fs::rename(staged, program, code); code) {
    std::error_code ignored;
    fs::rename(backup, program, ignored);
    return Fail("replacing: {}", Error::FromSystem(code));
  }
  log::Infoln("updater: copy: {} to {}", staged.string(), program.string());
  return {};
}

Status Replace(const fs::path& program, const std::string& channel_url, const std::string& version,
               std::string_view key) {
  const std::string base_name = fmt::format("{}-{}", kEngineName, platform::BuildTarget());
  const std::string name = fmt::format("{}-{}.zip", base_name, version);
  const std::string url = channel_url + name;
  log::Infoln("updater: updating using url: {}", url);
  log::Infoln("updateExeName: {}{}", base_name, platform::ProgramSuffix());
  // It stays in memory: what is unpacked is the very bytes that were verified.
  const std::string package = TRY(Get(url, 90s, kPackageLimit), "downloading");
  TRY(Verify(url, name, package, key), "verifying");
  return RunBlocking([&] { return Install(package, program); });
}

}  // namespace

Status UpdateCore(const fs::path& program, std::string_view channel, bool force,
                  const ReleaseSource& source) {
  static auto& updating = *new Mutex();
  const std::lock_guard lock(updating);
  if (source.host.empty() || source.signing_key.empty()) {
    return Fail("update error: this build has no release host or no release key");
  }
  std::error_code code;
  if (RunBlocking([&] { (void)fs::file_size(program, code); }); code) {
    return Fail("check currentExePath {}: {}", Quote(program.string()), Error::FromSystem(code));
  }

  const std::string channel_url = ChannelUrl(source.host, channel);
  const std::string latest =
      TRY(GetLatestVersion(channel_url + "version.txt"), "get latest version");
  log::Infoln("current version {}, latest version {}", kEngineVersion, latest);
  if (latest == kEngineVersion && !force) {
    return Fail("update error: already using latest version {}", kEngineVersion);
  }

  Status replaced = Replace(program, channel_url, latest, source.signing_key);
  if (replaced) {
    log::Infoln("updater: finished");
  } else {
    log::Errorln("updater: failed: {}", replaced.error());
  }
  return replaced;
}

}  // namespace kestrune::updater
