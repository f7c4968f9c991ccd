// Builds a node map: one server in the core's proxy form.
#pragma once

#include <optional>
#include <string_view>

#include "base/value.h"

namespace kestrune::app {

class NodeWriter {
 public:
  NodeWriter() = default;
  NodeWriter(std::string_view name, std::string_view server, int port, std::string_view type);

  NodeWriter& set(std::string_view key, Value value);
  // Each of these writes nothing for an empty text, a flag that is off, and so on.
  NodeWriter& text(std::string_view key, std::string_view value);
  NodeWriter& flag(std::string_view key, bool on);
  NodeWriter& integer(std::string_view key, std::string_view digits);
  NodeWriter& list(std::string_view key, std::string_view items, std::string_view separators = ",");
  NodeWriter& options(std::string_view key, const NodeWriter& nested);

  NodeWriter& webSocket(std::string_view path, std::string_view host);
  // The HTTP header disguise of plain TCP: one path, "/" unless given, and the hosts, listed with
  // commas between them, of which each connection takes one for its Host header.
  NodeWriter& httpDisguise(std::string_view path, std::string_view host, std::string_view method);
  NodeWriter& snellObfs(std::string_view mode, std::string_view host, std::string_view path);
  NodeWriter& wireGuardReserved(std::string_view numbers);
  // The core takes one local address of each family, the IPv6 one under "ipv6", where a link may
  // list both, as "10.0.0.2/32,fd00::2/128", or give only one of either.
  NodeWriter& wireGuardAddresses(std::string_view addresses);

  ValueMap take() { return std::move(m_node); }

 private:
  ValueMap m_node;
};

}  // namespace kestrune::app
