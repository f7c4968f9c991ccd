// Writes a server as a share link, in the forms that share_link_parser.h reads.
#pragma once

#include <QString>
#include <optional>

#include "base/value.h"

namespace kestrune::app {

// Nothing for a node without server or port, or of a type that has no link form.
std::optional<QString> buildShareLink(const ValueMap& node);

// The "alpn" of a node, whether it is written as a list or as one text.
std::vector<std::string> alpnOf(const ValueMap& node);

}  // namespace kestrune::app
