/*
 * Walks an in-memory zip or gzipped tar with libarchive and hands each entry, fully unpacked, to a
 * callback. The format is chosen from the first bytes, and just the matching reader is turned on.
 * The loop unpacks in pieces and tests the running total before it keeps each one, so an entry
 * that goes over the limit fails before its visit.
 */
#include "core/wire/archive/archive.h"

#include "core/wire/archive/library.h"

namespace kestrune::archive {
namespace {

constexpr size_t kEntryCost = 4096;
constexpr size_t kReadSize = 64 << 10;

Failure LastError(const Library& lib, ::archive* reader) {
  const char* text = lib.archive_error_string(reader);
  return Fail("{}", text != nullptr ? text : "malformed archive");
}

Entry::Kind KindOf(const Library& lib, archive_entry* header) {
  // A hard link can report the type of a regular file, so it is tested first.
  if (lib.archive_entry_hardlink(header) != nullptr) return Entry::Kind::kOther;
  const auto type = lib.archive_entry_filetype(header);
  return type == AE_IFREG   ? Entry::Kind::kFile
         : type == AE_IFDIR ? Entry::Kind::kFolder
                            : Entry::Kind::kOther;
}

}  // namespace

Format Detect(std::string_view data) {
  if (data.starts_with("PK\x03\x04")) return Format::kZip;
  // Gzip alone is recognised here; whether a tar is inside shows when the first header is read.
  return data.size() >= 4 && data.starts_with("\x1f\x8b") ? Format::kTarGz : Format::kUnknown;
}

std::string_view ToString(Format format) {
  return format == Format::kZip ? "zip" : format == Format::kTarGz ? "tar.gz" : "unknown";
}

Status ForEachEntry(std::string_view data, size_t limit,
                    const std::function<Result<bool>(Entry&)>& visit) {
  const Format format = Detect(data);
  if (format == Format::kUnknown) return Fail("unknown or unsupported file type");
  const Library& lib = *TRY(OpenLibrary());
  const std::unique_ptr<::archive, decltype(&archive_read_free)> owner(lib.archive_read_new(),
                                                                       lib.archive_read_free);
  ::archive* const reader = owner.get();
  if (format == Format::kZip) {
    lib.archive_read_support_format_zip(reader);
  } else {
    lib.archive_read_support_filter_gzip(reader);
    lib.archive_read_support_format_tar(reader);
  }
  if (lib.archive_read_open_memory(reader, data.data(), data.size()) != ARCHIVE_OK) {
    return LastError(lib, reader);
  }

  size_t total = 0;
  std::string piece(kReadSize, '\0');
  while (true) {
    archive_entry* header = nullptr;
    const int outcome = lib.archive_read_next_header(reader, &header);
    if (outcome == ARCHIVE_EOF) return {};
    if (outcome != ARCHIVE_OK && outcome != ARCHIVE_WARN) return LastError(lib, reader);
    const char* name = lib.archive_entry_pathname_utf8(header);
    // The UTF-8 name is null if it can't be converted; the raw bytes are used then.
    if (name == nullptr) name = lib.archive_entry_pathname(header);
    if (name == nullptr) return LastError(lib, reader);

    Entry entry{name, KindOf(lib, header),
                std::filesystem::perms(lib.archive_entry_perm(header) & 0777)};
    while (true) {
      const auto count = lib.archive_read_data(reader, piece.data(), piece.size());
      if (count < 0) return LastError(lib, reader);
      // Tested even when count is zero, so an empty entry costs 4096 bytes too: a limit of 1 MiB
      // admits 256 of them.
      if (total + std::max(kEntryCost, entry.content.size() + count) > limit) {
        return Fail("archive unpacks to more than {} bytes", limit);
      }
      if (count == 0) break;
      entry.content.append(piece, 0, count);
    }
    // Counted before the visit, as the visitor may move the content out.
    total += std::max(kEntryCost, entry.content.size());
    if (!TRY(visit(entry))) return {};
  }
}

}  // namespace kestrune::archive
