/*
 * Loads libarchive once, on the first call, and gives each caller the same table of function
 * pointers or the same error.
 */
#include "core/wire/archive/library.h"

#include "platform/shared_library.h"

namespace kestrune::archive {
namespace {

Result<Library> Load() {
  // The build names the file that the headers belong to.
  void* const file = TRY(platform::OpenLibrary(KESTRUNE_ARCHIVE_LIBRARY));
  Library library;
// A single name that isn't found fails the whole load.
#define KESTRUNE_ARCHIVE_FIND(name) \
  library.name = reinterpret_cast<decltype(&::name)>(TRY(platform::FindInLibrary(file, #name)));
  KESTRUNE_ARCHIVE_FUNCTIONS(KESTRUNE_ARCHIVE_FIND)
#undef KESTRUNE_ARCHIVE_FIND
  return library;
}

}  // namespace

Result<const Library*> OpenLibrary() {
  static const Result<Library> library = Load();
  if (!library) return Fail(library.error());
  return &*library;
}

}  // namespace kestrune::archive
