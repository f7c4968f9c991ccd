// The kinds of server that the server editor offers, and the rows that it shows for each.
#pragma once

#include <QStringList>
#include <optional>
#include <variant>

#include "app/models/app_enum.h"
#include "base/value.h"

namespace kestrune::app {

KESTRUNE_ENUM(NodeType, subscribe, shadowsocks, shadowsocksR, vmess, vless, relay, socks5,
              socks5OverTls, http, https, http2, http3, trojan, hysteria, hysteria2, anyTls, tuic,
              juicity, ssh, wireGuard, openConnect, trustTunnel, masque, snell, mieru, brook, lua)
KESTRUNE_ENUM(NodeFieldKey, url, address, port, password, userId, alterId, username, obfsPassword,
              sni, ech, alpn, publicKey, shortId, sha256, maximum, userAgent, remarks)
KESTRUNE_ENUM(NodeOptionKey, udpRelay, allowInsecure, tcpFastOpen, tls, algorithm, transport, mux,
              proxyThrough, http2, fingerprint, fragments)

struct NodeTextField {
  enum class Keyboard { text, url, digits };

  NodeFieldKey key;
  bool required = false;
  bool masked = false;
  int maxLength = 0;  // 0 for no limit
  bool infoButton = false;
  bool flagButton = false;
  bool aeadHint = false;
  Keyboard keyboard = Keyboard::text;
};
// Its value is chosen on another page.
struct NodeOptionField {
  NodeOptionKey key;
  QStringList choices = {};  // empty when the row has no list of its own
};
struct NodeSwitchField {
  NodeOptionKey key;
};
struct NodeFilterField {};
using NodeField = std::variant<NodeTextField, NodeOptionField, NodeSwitchField, NodeFilterField>;

QList<NodeField> nodeFieldsOf(NodeType type);

QString nodeTypeDisplayName(NodeType type);
QString nodeFieldLabel(NodeFieldKey key);
QString nodeOptionLabel(NodeOptionKey key);

// The core's "type" for a kind of server; empty for the kinds that cannot be saved.
std::string_view nodeTypeKeyword(NodeType type);
std::optional<NodeType> nodeKindFromProxyMap(const ValueMap& node);

// What the transport row of a server of this type offers.
QStringList transportNames(NodeType type);
QStringList fingerprintNames();

}  // namespace kestrune::app
