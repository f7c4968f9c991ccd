// libarchive, opened when an archive is first read: it brings a dozen libraries of its own, which
// would otherwise load each time the core starts. The functions keep their own names.
//
//   const archive::Library& lib = *TRY(archive::OpenLibrary());
//   ::archive* reader = lib.archive_read_new();
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/result.h"

namespace kestrune::archive {

#define KESTRUNE_ARCHIVE_FUNCTIONS(X) \
  X(archive_error_string)             \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_7zip) \
  X(archive_read_support_format_tar)  \
  X(archive_read_support_format_zip)  \
  X(archive_read_open_filename)       \
  X(archive_read_open_filename_w)     \
  X(archive_read_open_memory)         \
  X(archive_read_next_header)         \
  X(archive_read_data)                \
  X(archive_entry_filetype)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_mtime)              \
  X(archive_entry_pathname)           \
  X(archive_entry_pathname_utf8)      \
  X(archive_entry_perm)

struct Library {
#define KESTRUNE_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  KESTRUNE_ARCHIVE_FUNCTIONS(KESTRUNE_ARCHIVE_MEMBER)
#undef KESTRUNE_ARCHIVE_MEMBER
};

// The same library each time; a failure to open it, such as a missing file, is kept too.
Result<const Library*> OpenLibrary();

}  // namespace kestrune::archive
