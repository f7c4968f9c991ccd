// The smallest MaxMind database, built in the test: one node, by which every address lies in the
// given country. `languages` is the encoded value of the metadata's list, empty by default.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kestrune::test {

inline std::string EverythingIn(std::string_view country,
                                std::string_view languages = std::string_view("\x00\x04", 2)) {
  ByteWriter file;
  const auto text = [&](std::string_view value) -> ByteWriter& {
    return file.U8(0x40 | value.size()).Put(value);
  };
  file.U24(17).U24(17).Zeros(16).U8(0xe1);
  text("country").U8(0xe1);
  text("iso_code");
  text(country).Put("\xab\xcd\xefMaxMind.com").U8(0xe9);
  text("node_count").U8(0xc1).U8(1);
  text("record_size").U8(0xa1).U8(24);
  text("ip_version").U8(0xa1).U8(6);
  text("binary_format_major_version").U8(0xa1).U8(2);
  text("binary_format_minor_version").U8(0xa0);
  text("build_epoch").U16(0x0102).U8(1);
  text("languages").Put(languages);
  text("description").U8(0xe0);
  text("database_type");
  text("Country");
  return std::string(AsText(file.view()));
}

}  // namespace kestrune::test
