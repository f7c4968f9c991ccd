#include "tests/support/archive/archive_file.h"

#include <memory>

// Last: on Windows they bring system headers whose macros clash with the runtime's names.
#include <archive.h>
#include <archive_entry.h>

namespace kestrune::test {

std::string PackArchive(const std::vector<ArchiveItem>& items, ArchiveForm form) {
  std::string packed;
  const std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  if (form == ArchiveForm::kZip) {
    archive_write_set_format_zip(writer.get());
  } else if (form == ArchiveForm::k7z) {
    archive_write_set_format_7zip(writer.get());
  } else {
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_gzip(writer.get());
  }
  const auto append = [](archive*, void* to, const void* bytes, size_t size) -> la_ssize_t {
    static_cast<std::string*>(to)->append(static_cast<const char*>(bytes), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open(writer.get(), &packed, nullptr, append, nullptr);
  for (const ArchiveItem& item : items) {
    const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
    const int types[] = {AE_IFREG, AE_IFDIR, AE_IFLNK};
    archive_entry_set_filetype(entry.get(), types[item.kind]);
    archive_entry_set_perm(entry.get(), item.mode);
    if (item.kind == ArchiveItem::kLink)
      archive_entry_set_symlink(entry.get(), item.content.c_str());
    const size_t size = item.kind == ArchiveItem::kFile ? item.content.size() : 0;
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_write_header(writer.get(), entry.get());
    archive_write_data(writer.get(), item.content.data(), size);
  }
  archive_write_close(writer.get());
  return packed;
}

}  // namespace kestrune::test
