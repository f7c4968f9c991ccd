// Entering a port number.
#pragma once

#include <optional>

#include "app/ui_kit/text_field.h"

namespace kestrune::app {

inline FieldOptions portField(const QString& placeholder) {
  return {.placeholder = placeholder, .digitsOnly = true, .maxLength = 5};
}

// Nothing unless the text is a number from 1 to 65535.
inline std::optional<int> parsePortText(const QString& text) {
  const int port = text.toInt();
  return port >= 1 && port <= 65535 ? std::optional(port) : std::nullopt;
}

}  // namespace kestrune::app
