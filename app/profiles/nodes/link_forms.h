// The link form of each proxy protocol, behind share_link_parser.h.
#pragma once

#include "app/profiles/nodes/link_text.h"
#include "app/profiles/nodes/node_writer.h"

namespace kestrune::app {

// `scheme` is the link's, in lower case.
std::optional<ValueMap> parseLinkOfScheme(std::string_view scheme, std::string_view link);

// The forms whose body may be Base64 rather than a URI's authority.
std::optional<ValueMap> parseShadowsocksLink(std::string_view link);
std::optional<ValueMap> parseShadowsocksRLink(std::string_view link);
std::optional<ValueMap> parseVmessLink(std::string_view link);
std::optional<ValueMap> parseCompactVlessLink(std::string_view link);

// The first keys of a node, if server and port are usable. Without a name it is "<label> <server>".
std::optional<NodeWriter> startNode(std::string_view type, std::string_view label,
                                    std::string_view name, std::string_view server,
                                    std::string_view port);
void writeVlessOptions(NodeWriter& node, const LinkOptions& query);

}  // namespace kestrune::app
