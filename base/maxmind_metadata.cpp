/*
 * Checks a database's metadata by running libmaxminddb's own readers over it through a hand-made
 * handle, without opening the database. It finds the metadata by its marker near the end of the
 * bytes, then reads two entries to their end and frees what was read. True means only that neither
 * entry would cost memory, not that the database is valid.
 */
#include "base/maxmind_metadata.h"

#include <maxminddb.h>

#include <algorithm>
#include <cstdint>

namespace kestrune {

// The lists are read as the library reads them, and given back.
bool MaxMindMetadataReadsWhole(std::string_view database) {
  constexpr std::string_view kMarker = "\xab\xcd\xefMaxMind.com";
  constexpr size_t kMetadataMost = 128 << 10;  // the library looks no further back for the marker
  const std::string_view tail =
      database.substr(database.size() - std::min(database.size(), kMetadataMost));
  const size_t marker = tail.rfind(kMarker);
  // Without a marker there is no metadata to read a list from, so the answer is true even for
  // bytes that are no database.
  if (marker == std::string_view::npos) return true;
  const std::string_view metadata = tail.substr(marker + kMarker.size());
  // Only the section's start and size are filled in. They point into the caller's bytes, so the
  // handle owns nothing and needs no closing.
  MMDB_s section{};
  section.data_section = reinterpret_cast<const uint8_t*>(metadata.data());
  section.data_section_size = static_cast<uint32_t>(metadata.size());
  const auto readable = [&section](const char* key, uint32_t type) {
    MMDB_entry_s start{&section, 0};
    MMDB_entry_data_s entry;
    // An entry that is missing or of another type passes, because no list is read for it.
    if (MMDB_get_value(&start, &entry, key, nullptr) != MMDB_SUCCESS || !entry.has_data ||
        entry.type != type) {
      return true;
    }
    MMDB_entry_s from{&section, entry.offset};
    MMDB_entry_data_list_s* list = nullptr;
    bool whole = MMDB_get_entry_data_list(&from, &list) == MMDB_SUCCESS;
    const MMDB_entry_data_list_s* member = list;
    // The list's head is the array itself, and its members follow one node each. The walk ends at
    // the first that is absent or not text.
    for (uint32_t i = 0; whole && type == MMDB_DATA_TYPE_ARRAY && i < list->entry_data.data_size;
         ++i) {
      member = member->next;
      whole = member != nullptr && member->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING;
    }
    MMDB_free_entry_data_list(list);
    return whole;
  };
  return readable("languages", MMDB_DATA_TYPE_ARRAY) && readable("description", MMDB_DATA_TYPE_MAP);
}

std::string_view MaxMindMetadataRefusal() { return MMDB_strerror(MMDB_INVALID_METADATA_ERROR); }

}  // namespace kestrune
