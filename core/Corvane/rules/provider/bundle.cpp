/*
 * Reads one named member out of a 7z archive with libarchive, called through a table of its
 * functions. MakeBundleFile only stores the name. Each call of the function it returns opens the
 * archive anew, walks its headers up to that member and copies out the data and the time.
 */
#include "core/Corvane/rules/provider/bundle.h"

#include "core/Corvane/constant/path.h"
#include "core/wire/archive/library.h"
#include "platform/files.h"

namespace kestrune::rules {
namespace {

constexpr size_t kBlockSize = 64 << 10;

using archive::Library;

// libarchive keeps the text in the handle and may have none, so this has to run before the handle
// is freed.
Failure ProblemOf(const Library& lib, ::archive* bundle) {
  const char* text = lib.archive_error_string(bundle);
  return Fail("{}", text != nullptr ? text : "damaged archive");
}

Result<resource::StoredCopy> ReadData(const Library& lib, ::archive* bundle, archive_entry* entry) {
  // The clamp keeps the time between 1970 and now, so a member dated in the future counts as
  // modified now.
  resource::StoredCopy copy{.modified = std::chrono::system_clock::from_time_t(std::clamp<time_t>(
                                lib.archive_entry_mtime(entry), 0, std::time(nullptr)))};
  for (std::string block(kBlockSize, '\0');;) {
    const la_ssize_t count = lib.archive_read_data(bundle, block.data(), block.size());
    if (count < 0) return ProblemOf(lib, bundle);
    if (count == 0) return copy;
    copy.bytes.append(block, 0, count);
    // Checked after each block, so memory use stays within one block of the limit whatever size
    // the header states.
    if (copy.bytes.size() > platform::kDefaultFileLimit) return Fail(platform::kErrFileTooLarge);
  }
}

// In the system's own form of the path: on Windows a narrow one is read in the locale's code page,
// which can't name every file.
int OpenFile(const Library& lib, ::archive* bundle, const std::filesystem::path& path) {
  // The lambda is generic because `if constexpr` drops the other branch only in a template;
  // elsewhere both calls would have to compile for the one path type.
  const auto open = [&](const auto* name) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*name)>, wchar_t>) {
      return lib.archive_read_open_filename_w(bundle, name, kBlockSize);
    } else {
      return lib.archive_read_open_filename(bundle, name, kBlockSize);
    }
  };
  return open(path.c_str());
}

Result<resource::StoredCopy> ReadMember(const std::string& member) {
  const Library& lib = *TRY(archive::OpenLibrary());
  const std::unique_ptr<::archive, decltype(&archive_read_free)> bundle(lib.archive_read_new(),
                                                                        lib.archive_read_free);
  if (!bundle) return Fail(kErrOutOfMemory);
  lib.archive_read_support_format_7zip(bundle.get());
  int status = OpenFile(lib, bundle.get(), platform::PathOfText(Paths().BundleMRS()));
  // A failed open skips the loop and is reported below. An entry whose header gives ARCHIVE_WARN
  // is passed over, and the walk goes on.
  for (archive_entry* entry = nullptr; status == ARCHIVE_OK || status == ARCHIVE_WARN;) {
    status = lib.archive_read_next_header(bundle.get(), &entry);
    const char* name = status == ARCHIVE_OK ? lib.archive_entry_pathname_utf8(entry) : nullptr;
    if (name != nullptr && name == member) {
      return TRY(ReadData(lib, bundle.get(), entry), "open path in bundle file error");
    }
  }
  // The end of the archive means that the member is not there; other states are real read errors.
  if (status == ARCHIVE_EOF) return Fail("open path in bundle file error: {}", Error(kErrNotExist));
  return Fail("open bundle file error: {}", ProblemOf(lib, bundle.get()).value());
}

}  // namespace

resource::BundleFile MakeBundleFile(std::string member) {
  if (member.empty()) return nullptr;
  return [member = std::move(member)] { return ReadMember(member); };
}

}  // namespace kestrune::rules
