#include "core/Corvane/component/updater/ui_updater.h"

#include "base/scope_exit.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/updater/geo_updater.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "core/wire/archive/archive.h"
#include "platform/files.h"

namespace kestrune::updater {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxUnpackedSize = 256 << 20;

struct State {
  TypedValue<UiSource> source;
  Mutex downloading;  // one for all sources: they share the temporary folder
};

State& TheState() {
  static auto* const state = new State();
  return *state;
}

fs::path FolderOf(const UiSource& source) {
  const fs::path folder =
      platform::PathOfText(Paths().Resolve(source.folder.empty() ? "ui" : source.folder));
  return source.name.empty() ? folder : folder / platform::PathOfText(source.name);
}

Status Checked(const std::error_code& code) {
  return code ? Fail(Error::FromSystem(code)) : Status();
}

Result<std::vector<fs::path>> List(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code code;
  for (fs::directory_iterator entry(folder, code), end; entry != end; entry.increment(code)) {
    entries.push_back(entry->path());
  }
  TRY(Checked(code));
  return entries;
}

// Links are never made, so an entry can't be led outside through an earlier one. A file takes only
// the permissions of its entry that the user's mask leaves, as a program that makes it would.
Status Extract(std::string_view data, const fs::path& folder) {
  log::Debugln("compression Type: {}", ToString(archive::Detect(data)));
  TRY(platform::MakeFolders(folder));
  const fs::perms mask = platform::CreationMask();
  return archive::ForEachEntry(data, kMaxUnpackedSize, [&](archive::Entry& entry) -> Result<bool> {
    const fs::path target = (folder / platform::PathOfText(entry.name)).lexically_normal();
    if (!IsLocalPath(entry.name)) return Fail("invalid file path: {}", target.string());
    if (entry.kind == archive::Entry::Kind::kFolder) TRY(platform::MakeFolders(target));
    if (entry.kind == archive::Entry::Kind::kFile) {
      TRY(platform::WriteFile(target, entry.content));
      std::error_code ignored;
      fs::permissions(target, entry.permissions & ~mask, fs::perm_options::add, ignored);
    }
    return true;
  });
}

Status Cleanup(const fs::path& folder) {
  const auto entries = List(folder);
  if (!entries) return entries.error().Is(kErrNotExist) ? Status() : Fail(entries.error());
  for (const fs::path& entry : *entries) TRY(platform::RemoveAll(entry));
  return {};
}

// The folders that the entries move from and to are held meanwhile, where the system refuses to
// follow a link that their user put in place of one, so that nothing is moved in or out elsewhere.
Status MoveContents(const fs::path& from, const fs::path& to) {
  const std::unique_ptr<platform::PathHold> held_from = TRY(platform::HoldPath(from));
  const std::unique_ptr<platform::PathHold> held_to = TRY(platform::HoldPath(to));
  std::vector<fs::path> entries = TRY(List(from));
  std::error_code code;
  std::unique_ptr<platform::PathHold> held_root;
  if (entries.size() == 1 && fs::is_directory(entries[0], code)) {
    log::Debugln("match the singleRoot: {}", entries[0].string());
    held_root = TRY(platform::HoldPath(entries[0]));
    entries = TRY(List(entries[0]));
  }
  for (const fs::path& entry : entries) {
    fs::rename(entry, to / entry.filename(), code);
    if (code == std::errc::cross_device_link) {
      fs::copy(entry, to / entry.filename(), fs::copy_options::recursive, code);
    }
    TRY(Checked(code));
  }
  return {};
}

Status Install(std::string_view data, const fs::path& folder) {
  const fs::path unpacked = platform::PathOfText(Paths().Resolve("downloadUI.tmp"));
  const auto remove_unpacked = [&] { (void)platform::RemoveAll(unpacked); };
  remove_unpacked();
  const ScopeExit tidy(remove_unpacked);
  log::Debugln("extractedFolder: {}", unpacked.string());
  TRY(Extract(data, unpacked), "can't extract compressed file");

  log::Debugln("cleanupFolder: {}", folder.string());
  TRY(Cleanup(folder), "cleanup exist file error");
  if (std::error_code ignored; !fs::exists(folder, ignored)) {
    log::Infoln("dir {} does not exist, creating", folder.string());
    const Status made = platform::MakeFolders(folder);
    if (!made) log::Warnln("create dir {} error: {}", folder.string(), made.error());
  }
  log::Debugln("moveFolder from {} to {}", unpacked.string(), folder.string());
  TRY(MoveContents(unpacked, folder), "move UI folder failed");
  return {};
}

Status Download(const UiSource& source) {
  if (source.url.empty()) return Fail("can't download file: no external-ui-url is set");
  const std::string data = TRY(DownloadForBytes(source.url), "can't download file");
  return RunBlocking([&] { return Install(data, FolderOf(source)); });
}

}  // namespace

void SetUiSource(UiSource source) { TheState().source.Store(std::move(source)); }

void AutoDownloadUI() {
  const UiSource source = TheState().source.Load();
  if (source.folder.empty() && source.name.empty()) return;
  const std::lock_guard lock(TheState().downloading);
  const auto entries = RunBlocking([&] { return List(FolderOf(source)); });
  if (entries && !entries->empty()) return log::Infoln("UI already exists, skip downloading");
  log::Infoln("External UI downloading ...");
  const Status downloaded = Download(source);
  if (!downloaded) log::Errorln("Error downloading UI: {}", downloaded.error());
}

Status DownloadUI() {
  const std::lock_guard lock(TheState().downloading);
  return Download(TheState().source.Load());
}

}  // namespace kestrune::updater
