// The texts of the engine's enumerations. Each has a free `ToString(value)`, by which fmt prints
// it; those that settings name also have `UnmarshalText(text, value)`, which ignores case.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "base/text.h"

namespace kestrune {

// For enumerations numbered from 0, whose names are listed in that order.
template <typename Enum>
std::string_view EnumText(Enum value, std::span<const std::string_view> names,
                          std::string_view otherwise = "Unknown") {
  const auto index = static_cast<size_t>(value);
  return index < names.size() ? names[index] : otherwise;
}

template <typename Enum>
std::optional<Enum> EnumFromText(std::string_view text, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualsIgnoreCase(names[i], text)) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

template <typename Enum>
concept PrintableEnum = std::is_enum_v<Enum> && requires(Enum value) {
  { ToString(value) } -> std::same_as<std::string_view>;
};

}  // namespace kestrune

template <kestrune::PrintableEnum Enum>
struct fmt::formatter<Enum> : fmt::formatter<std::string_view> {
  auto format(Enum value, fmt::format_context& out) const {
    return fmt::formatter<std::string_view>::format(ToString(value), out);
  }
};
