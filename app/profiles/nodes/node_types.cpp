#include "app/profiles/nodes/node_types.h"

#include <algorithm>

#include "app/l10n/app_strings.h"
#include "app/profiles/nodes/share_link_builder.h"

namespace kestrune::app {
namespace {

struct TypeRow {
  const char* displayName;
  std::string_view keyword;
  bool canBeSaved = true;
};

// In the order of NodeType.
constexpr TypeRow kTypes[] = {
    {"Subscribe", "", false},
    {"Shadowsocks", "ss"},
    {"ShadowsocksR", "ssr"},
    {"Vmess", "vmess"},
    {"VLESS", "vless"},
    {"Relay", "relay", false},
    {"Socks5", "socks5"},
    {"Socks5 Over TLS", "socks5"},
    {"HTTP", "http"},
    {"HTTPS", "http"},
    {"HTTP2", "http"},
    {"HTTP3", "http"},
    {"Trojan", "trojan"},
    {"Hysteria", "hysteria"},
    {"Hysteria2", "hysteria2"},
    {"AnyTLS", "anytls"},
    {"TUIC", "tuic"},
    {"Juicity", "tuic"},
    {"SSH", "ssh"},
    {"WireGuard", "wireguard"},
    {"OpenConnect", "openconnect", false},
    {"TrustTunnel", "trusttunnel", false},
    {"MASQUE", "masque", false},
    {"Snell", "snell"},
    {"Mieru", "mieru"},
    {"Brook", "brook", false},
    {"Lua", "lua", false},
};
static_assert(std::size(kTypes) == static_cast<size_t>(NodeType::lua) + 1);

using Field = NodeFieldKey;
using Option = NodeOptionKey;
using Keyboard = NodeTextField::Keyboard;

// The rows between Port and Remarks.
QList<NodeField> serverFieldsOf(NodeType type) {
  const NodeTextField password{.key = Field::password, .required = true, .masked = true};
  const NodeTextField optionalPassword{.key = Field::password, .masked = true};
  const NodeTextField username{Field::username};
  const NodeTextField uuid{.key = Field::userId, .required = true};
  const NodeTextField sni{Field::sni};
  const NodeOptionField insecure{Option::allowInsecure}, udp{Option::udpRelay}, tls{Option::tls};
  const NodeOptionField transport{Option::transport, transportNames(type)};
  const NodeOptionField cipher{
      Option::algorithm,
      {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
       "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "none"}};
  // ShadowsocksR has only the stream ciphers.
  const NodeOptionField streamCipher{
      Option::algorithm,
      {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
       "rc4-md5", "chacha20", "chacha20-ietf", "xchacha20", "none"}};

  switch (type) {
    case NodeType::shadowsocks:
      return {password, cipher, udp};
    case NodeType::shadowsocksR:
      return {password, streamCipher};
    case NodeType::ssh:
    case NodeType::mieru:
      return {username, password};
    case NodeType::wireGuard:
      return {password, NodeTextField{Field::publicKey}};
    case NodeType::vmess:
      return {
          NodeTextField{.key = Field::userId, .required = true, .masked = true},
          NodeTextField{.key = Field::alterId, .aeadHint = true, .keyboard = Keyboard::digits},
          NodeOptionField{Option::algorithm, {"auto", "none", "aes-128-gcm", "chacha20-poly1305"}},
          transport,
          tls,
          NodeSwitchField{Option::mux},
          NodeSwitchField{Option::tcpFastOpen},
          udp,
          NodeOptionField{Option::proxyThrough}};
    case NodeType::vless:
      return {uuid, transport, tls};
    case NodeType::trojan:
    case NodeType::anyTls:
      return {password, sni, insecure};
    case NodeType::hysteria:
    case NodeType::hysteria2:
      return {password, NodeTextField{.key = Field::obfsPassword, .masked = true}, sni, insecure};
    case NodeType::tuic:
    case NodeType::juicity:
      return {uuid, optionalPassword, sni, insecure};
    case NodeType::socks5:
    case NodeType::http:
      return {username, optionalPassword};
    case NodeType::socks5OverTls:
    case NodeType::https:
    case NodeType::http2:
    case NodeType::http3:
      return {username, optionalPassword, sni, insecure};
    default:
      return {optionalPassword};
  }
}

}  // namespace

QList<NodeField> nodeFieldsOf(NodeType type) {
  const NodeTextField remarks{Field::remarks};
  if (type == NodeType::subscribe) {
    return {NodeTextField{.key = Field::url, .required = true, .keyboard = Keyboard::url},
            NodeOptionField{Option::udpRelay},
            NodeOptionField{Option::allowInsecure},
            NodeOptionField{Option::tcpFastOpen},
            NodeTextField{.key = Field::maximum, .infoButton = true, .keyboard = Keyboard::digits},
            NodeTextField{Field::userAgent},
            NodeTextField{.key = Field::password, .masked = true, .maxLength = 128},
            NodeFilterField{},
            remarks};
  }
  QList<NodeField> fields{
      NodeTextField{.key = Field::address, .required = true, .flagButton = true},
      NodeTextField{
          .key = Field::port, .required = true, .infoButton = true, .keyboard = Keyboard::digits}};
  return fields << serverFieldsOf(type) << remarks;
}

QString nodeTypeDisplayName(NodeType type) { return kTypes[static_cast<int>(type)].displayName; }

// The keys are named after their labels' messages.
QString nodeFieldLabel(NodeFieldKey key) {
  return key == Field::userId ? "UUID" : AppStrings::lookup(enumName(key));
}

QString nodeOptionLabel(NodeOptionKey key) {
  return key == Option::tls ? "TLS" : AppStrings::lookup(enumName(key));
}

std::string_view nodeTypeKeyword(NodeType type) {
  const TypeRow& row = kTypes[static_cast<int>(type)];
  return row.canBeSaved ? row.keyword : "";
}

std::optional<NodeType> nodeKindFromProxyMap(const ValueMap& node) {
  const std::string& keyword = node["type"].AsString();
  const bool tls = node["tls"].AsBool();
  if (keyword == "socks5" && tls) return NodeType::socks5OverTls;
  if (keyword == "http") {
    const std::vector<std::string> alpn = alpnOf(node);
    if (std::ranges::count(alpn, "h3") > 0) return NodeType::http3;
    if (std::ranges::count(alpn, "h2") > 0) return NodeType::http2;
    if (tls) return NodeType::https;
  }
  const TypeRow* row = std::ranges::find(kTypes, keyword, &TypeRow::keyword);
  if (keyword.empty() || row == std::end(kTypes)) return std::nullopt;
  return static_cast<NodeType>(row - kTypes);
}

QStringList transportNames(NodeType type) {
  // The core has no QUIC transport, XHTTP only for VLESS and mKCP only for VMess; a server saved
  // with one of those would be dialled over plain TCP.
  QStringList names{"none", "http", "h2", "websocket", "mkcp", "grpc", "httpupgrade", "xhttp"};
  names.removeOne(type == NodeType::vless ? "mkcp" : "xhttp");
  return names;
}

QStringList fingerprintNames() {
  return {"Default",    "Random",     "Safari",     "Safari15_3", "Safari15_5", "Safari16_0",
          "Safari26_3", "Chrome",     "Chrome100",  "Chrome110",  "Chrome120",  "Chrome140",
          "Firefox",    "Firefox109", "Firefox117", "Firefox120", "Firefox148"};
}

}  // namespace kestrune::app
