#include "app/profiles/nodes/node_writer.h"

#include <algorithm>

#include "base/text.h"

namespace kestrune::app {

NodeWriter::NodeWriter(std::string_view name, std::string_view server, int port,
                       std::string_view type) {
  set("name", name).set("server", server).set("port", port).set("type", type);
}

NodeWriter& NodeWriter::set(std::string_view key, Value value) {
  m_node.Set(key, std::move(value));
  return *this;
}

NodeWriter& NodeWriter::text(std::string_view key, std::string_view value) {
  return value.empty() ? *this : set(key, value);
}

NodeWriter& NodeWriter::flag(std::string_view key, bool on) { return on ? set(key, true) : *this; }

NodeWriter& NodeWriter::integer(std::string_view key, std::string_view digits) {
  const Result<int> number = ParseInt(Trim(digits));
  return number ? set(key, *number) : *this;
}

NodeWriter& NodeWriter::list(std::string_view key, std::string_view items,
                             std::string_view separators) {
  const auto pieces = Fields(items, separators);
  return pieces.empty() ? *this : set(key, ToStrings(pieces));
}

NodeWriter& NodeWriter::options(std::string_view key, const NodeWriter& nested) {
  return nested.m_node.empty() ? *this : set(key, nested.m_node);
}

NodeWriter& NodeWriter::webSocket(std::string_view path, std::string_view host) {
  NodeWriter options;
  options.text("path", path).options("headers", NodeWriter().text("Host", host));
  return set("network", "ws").set("ws-opts", options.take());
}

NodeWriter& NodeWriter::httpDisguise(std::string_view path, std::string_view host,
                                     std::string_view method) {
  NodeWriter options;
  options.set("path", ValueList{path.empty() ? "/" : path}).text("method", method);
  options.options("headers", NodeWriter().list("Host", host));
  return set("network", "http").set("http-opts", options.take());
}

NodeWriter& NodeWriter::snellObfs(std::string_view mode, std::string_view host,
                                  std::string_view path) {
  if (mode.empty()) return *this;
  return options("obfs-opts", NodeWriter().set("mode", mode).text("host", host).text("path", path));
}

NodeWriter& NodeWriter::wireGuardReserved(std::string_view numbers) {
  ValueList reserved;
  for (const std::string_view piece : Fields(numbers, "/:,")) {
    if (const Result<int> number = ParseInt(Trim(piece))) reserved.emplace_back(*number);
  }
  return reserved.empty() ? *this : set("reserved", std::move(reserved));
}

NodeWriter& NodeWriter::wireGuardAddresses(std::string_view addresses) {
  const auto pieces = Fields(addresses, ", ");
  if (pieces.empty()) return set("ip", addresses);
  const auto isIpv6 = [](std::string_view piece) { return Contains(piece, ':'); };
  const auto ipv4 = std::ranges::find_if_not(pieces, isIpv6);
  const auto ipv6 = std::ranges::find_if(pieces, isIpv6);
  if (ipv4 != pieces.end()) set("ip", *ipv4);
  return ipv6 != pieces.end() ? set("ipv6", *ipv6) : *this;
}

}  // namespace kestrune::app
