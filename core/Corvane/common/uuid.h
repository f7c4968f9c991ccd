// UUIDs in the layout of RFC 9562.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune {

// The nil UUID unless made otherwise.
struct UUID {
  std::array<uint8_t, 16> bytes{};

  // 32 hexadecimal digits with or without the four hyphens: bare, in braces or after "urn:uuid:".
  static Result<UUID> Parse(std::string_view text);

  // 36 characters, in lower case.
  std::string ToString() const;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

UUID NewUUIDV4();
UUID NewUUIDV5(const UUID& name_space, std::string_view name);

// The UUID that `text` spells, or else one derived from it, so that any password can serve as an
// id.
UUID UUIDMap(std::string_view text);

}  // namespace kestrune
