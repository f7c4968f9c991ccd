// What libmaxminddb cannot be given. When the metadata's languages or description cannot be read to
// their end, or a language is no text, it refuses the database but loses the list that it read
// them into, a few KiB each time. Whoever opens a database that came from outside asks this first.
#pragma once

#include <string_view>

namespace kestrune {

// False where the library would lose memory refusing `database`, a whole file's bytes.
bool MaxMindMetadataReadsWhole(std::string_view database);
// The library's own words for a database whose metadata it can't read.
std::string_view MaxMindMetadataRefusal();

}  // namespace kestrune
