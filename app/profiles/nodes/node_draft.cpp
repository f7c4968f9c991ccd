#include "app/profiles/nodes/node_draft.h"

#include <QRegularExpression>

#include "app/l10n/app_strings.h"
#include "app/profiles/nodes/share_link_builder.h"
#include "app/profiles/nodes/share_link_parser.h"
#include "app/state/qt_text.h"
#include "base/json.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

using Field = NodeFieldKey;
using Option = NodeOptionKey;

bool hasTlsPage(NodeType type) { return type == NodeType::vmess || type == NodeType::vless; }

// The keys under which each type's adapter reads what the editor's fields hold.
std::string_view passwordKey(NodeType type) {
  if (type == NodeType::wireGuard) return "private-key";
  if (type == NodeType::snell) return "psk";
  return type == NodeType::hysteria ? "auth-str" : "password";
}
std::string_view obfsPasswordKey(NodeType type) {
  return type == NodeType::hysteria ? "obfs" : "obfs-password";
}

QString optionOf(TriState state) {
  if (state == TriState::defaultValue) return kOptionDefault;
  return state == TriState::enabled ? kOptionEnable : kOptionDisable;
}

// A transport that the list does not name, as a VMess server's mekya, is shown and kept as written.
QString transportOfNetwork(const QString& network) {
  if (network == u"ws") return "websocket";
  if (network == u"kcp") return "mkcp";
  return network == u"tcp" ? "none" : network;
}

void readRange(const Value& value, QString& low, QString& high) {
  const QStringList bounds = toQString(value.ToString()).split(u'-');
  if (bounds.size() != 2 || bounds[0].trimmed().isEmpty() || bounds[1].trimmed().isEmpty()) return;
  low = bounds[0].trimmed();
  high = bounds[1].trimmed();
}

void readOptions(const ValueMap& node, NodeDraft& draft) {
  const auto text = [&node](std::string_view key) { return toQString(node[key].ToString()); };
  const auto choose = [&draft](Option key, const QString& value) {
    if (!value.isEmpty()) draft.options.insert(key, value);
  };
  const auto onOrOff = [&node](std::string_view key) -> QString {
    return !node.Contains(key) ? "" : node[key].AsBool() ? kOptionEnable : kOptionDisable;
  };
  // An encoding of UDP means nothing while UDP is off.
  const QString encoding = text("packet-encoding");
  const bool udp = node["udp"].AsBool();
  choose(Option::udpRelay,
         udp && (encoding == u"packetaddr" || node["packet-addr"].AsBool()) ? "packetaddr"
         : udp && (encoding == u"xudp" || node["xudp"].AsBool())            ? "xudp"
                                                                            : onOrOff("udp"));
  choose(Option::algorithm, text("cipher"));
  choose(Option::allowInsecure, onOrOff("skip-cert-verify"));
  choose(Option::proxyThrough, text("dialer-proxy"));
  if (node["tls"].AsBool()) choose(Option::tls, kOptionEnable);
  if (const QString name = text("client-fingerprint"); !name.isEmpty()) {
    choose(Option::fingerprint, canonicalFingerprint(name));
  }
  if (text("network") == u"ws" && node["ws-opts"]["v2ray-http-upgrade"].AsBool()) {
    choose(Option::transport, "httpupgrade");
  } else if (!text("network").isEmpty()) {
    choose(Option::transport, transportOfNetwork(text("network")));
  }
  draft.switches = {{Option::mux, node["mux"].AsBool()},
                    {Option::tcpFastOpen, node["tfo"].AsBool()},
                    {Option::http2, node["http2"].AsBool()}};

  TlsFragmentOptions& fragment = draft.fragment;
  fragment.enabled = node["tls-fragment"].AsBool();
  readRange(node["tls-fragment-length"], fragment.lengthMin, fragment.lengthMax);
  readRange(node["tls-fragment-interval"], fragment.intervalMin, fragment.intervalMax);
  if (!text("tls-fragment-packets").isEmpty()) fragment.packets = text("tls-fragment-packets");
  if (fragment.enabled) choose(Option::fragments, kOptionEnable);
}

// Writes a draft into a node map, row by row. What a type has no row for is not touched, so a text
// left behind in the fields of another type reaches no server.
class NodeEditor {
 public:
  explicit NodeEditor(const NodeDraft& draft) : m_draft(draft), m_node(draft.original) {}

  ValueMap write() && {
    const NodeType type = m_draft.type;
    if (!text(Field::remarks).empty()) m_node.Set("name", text(Field::remarks));
    if (!m_node.Contains("name")) m_node.Set("name", m_draft.serverName().toStdString());
    m_node.Set("server", text(Field::address));
    if (const Result<int> port = ParseInt(text(Field::port))) m_node.Set("port", *port);
    if (!nodeTypeKeyword(type).empty()) m_node.Set("type", nodeTypeKeyword(type));
    if (nodeKindFromProxyMap(m_draft.original) != type) writeTypeDefaults();

    for (const NodeField& row : nodeFieldsOf(type)) {
      if (const auto* field = std::get_if<NodeTextField>(&row)) writeField(field->key);
      if (const auto* option = std::get_if<NodeOptionField>(&row)) writeOption(*option);
      if (const auto* toggle = std::get_if<NodeSwitchField>(&row)) {
        setFlag(toggle->key == Option::mux ? "mux" : "tfo", m_draft.switches.value(toggle->key));
      }
    }
    return std::move(m_node);
  }

 private:
  std::string text(Field key) const { return m_draft.text(key).toStdString(); }
  std::string option(Option key) const { return m_draft.options.value(key).toStdString(); }

  void setOrErase(std::string_view key, Value value, bool wanted) {
    if (wanted) {
      m_node.Set(key, std::move(value));
    } else {
      m_node.Erase(key);
    }
  }
  void setText(std::string_view key, const std::string& value) {
    setOrErase(key, value, !value.empty());
  }
  void setFlag(std::string_view key, bool on) { setOrErase(key, true, on); }
  void setDefault(std::string_view key, Value value) {
    if (!m_node.Contains(key)) m_node.Set(key, std::move(value));
  }
  void setTriState(std::string_view key, Option row) {
    const TriState state = m_draft.optionTriState(row);
    if (state != TriState::defaultValue) m_node.Set(key, state == TriState::enabled);
  }

  // What a type needs and has no row for.
  void writeTypeDefaults() {
    const NodeType type = m_draft.type;
    const std::string_view keyword = nodeTypeKeyword(type);
    if (keyword == "http" || keyword == "socks5") {
      setFlag("tls", type != NodeType::http && type != NodeType::socks5);
      m_node.Erase("alpn");
      if (type == NodeType::http2) m_node.Set("alpn", ValueList{"h2"});
      if (type == NodeType::http3) m_node.Set("alpn", ValueList{"h3"});
    } else if (type == NodeType::shadowsocksR) {
      setDefault("protocol", "origin");
      setDefault("obfs", "plain");
    } else if (type == NodeType::hysteria) {
      setDefault("protocol", "udp");
      setDefault("up", "20");
      setDefault("down", "100");
    } else if (type == NodeType::wireGuard) {
      setDefault("ip", "10.0.0.2/32");
      setDefault("udp", true);
    } else if (type == NodeType::snell) {
      setDefault("version", 4);
    } else if (type == NodeType::mieru) {
      setDefault("transport", "TCP");
    }
  }

  void writeField(Field key) {
    const NodeType type = m_draft.type;
    const std::string value = text(key);
    if (key == Field::userId) setText("uuid", value);
    if (key == Field::alterId) m_node.Set("alterId", ParseInt(value).value_or(0));
    if (key == Field::sni) setText("sni", value);
    if (key == Field::publicKey) setText("public-key", value);
    if (key == Field::username) {
      setText("username", value.empty() && type == NodeType::ssh ? "root" : value);
    }
    if (key == Field::password) {
      setText(passwordKey(type), value);
      if (type == NodeType::hysteria) m_node.Erase("auth_str");
    }
    if (key == Field::obfsPassword) {
      setText(obfsPasswordKey(type), value);
      if (type == NodeType::hysteria2 && value.empty()) m_node.Erase("obfs");
      if (type == NodeType::hysteria2 && !value.empty()) setDefault("obfs", "salamander");
    }
  }

  void writeOption(const NodeOptionField& row) {
    const std::string value = option(row.key);
    if (row.key == Option::algorithm) {
      m_node.Set("cipher", m_draft.shownOptionValue(row).toStdString());
    }
    if (row.key == Option::allowInsecure) setTriState("skip-cert-verify", row.key);
    if (row.key == Option::proxyThrough) setText("dialer-proxy", value);
    if (row.key == Option::tls) writeTlsPage();
    if (row.key == Option::transport && !value.empty()) {
      // To the core an HTTP upgrade is a kind of WebSocket.
      const bool upgrade = value == "httpupgrade";
      setText("network", value == "none" ? "" : value == "websocket" || upgrade ? "ws" : value);
      if (upgrade) {
        m_node.Slot("ws-opts").Set("v2ray-http-upgrade", true);
      } else if (value == "websocket") {
        m_node.Slot("ws-opts").Erase("v2ray-http-upgrade");
        if (m_node["ws-opts"].AsMap().empty()) m_node.Erase("ws-opts");
      }
    }
    if (row.key == Option::udpRelay) {
      const bool encoded = value == "packetaddr" || value == "xudp";
      // With UDP off, or left as it was, the encoding waits for UDP to be turned on.
      if (encoded || value == kOptionEnable) {
        m_node.Erase("xudp");
        m_node.Erase("packet-addr");
        setText("packet-encoding", encoded ? value : "");
      }
      if (encoded) m_node.Set("udp", true);
      setTriState("udp", row.key);
    }
  }

  void writeTlsPage() {
    const TriState tls = m_draft.optionTriState(Option::tls);
    if (tls != TriState::defaultValue) setFlag("tls", tls == TriState::enabled);
    // A new server without TLS has no use for what the page still holds.
    if (m_draft.original.empty() && tls != TriState::enabled) return;
    setTriState("skip-cert-verify", Option::allowInsecure);
    setText("servername", text(Field::sni));
    setText("fingerprint", text(Field::sha256));
    m_node.Erase("sha256");
    const std::string fingerprint = option(Option::fingerprint);
    setText("client-fingerprint", fingerprint == kOptionDefault ? "" : ToLower(fingerprint));
    const std::string alpn = text(Field::alpn);
    const auto protocols = Fields(alpn, ", ");
    setOrErase("alpn", ToStrings(protocols), !protocols.empty());

    if (text(Field::ech) == m_node["ech-opts"]["config"].ToString()) {
      // The stored configuration keeps its switch, which may have turned it off.
    } else if (!text(Field::ech).empty()) {
      m_node.Slot("ech-opts").Set("enable", true);
      m_node.Slot("ech-opts").Set("config", text(Field::ech));
    } else if (!m_node["ech-opts"]["config"].AsString().empty()) {
      m_node.Erase("ech-opts");  // but not where the configuration is looked up in the DNS
    }
    m_node.Erase("ech-config");
    if (text(Field::publicKey).empty() && text(Field::shortId).empty()) {
      m_node.Erase("reality-opts");
    } else {
      m_node.Slot("reality-opts").Set("public-key", text(Field::publicKey));
      m_node.Slot("reality-opts").Set("short-id", text(Field::shortId));
    }
    setFlag("http2", m_draft.switches.value(Option::http2));

    const TlsFragmentOptions& fragment = m_draft.fragment;
    const auto ifChanged = [&fragment](const QString& value) {
      return fragment == TlsFragmentOptions() ? std::string() : value.toStdString();
    };
    setFlag("tls-fragment", fragment.enabled);
    setText("tls-fragment-length", ifChanged(fragment.lengthMin + u'-' + fragment.lengthMax));
    setText("tls-fragment-interval", ifChanged(fragment.intervalMin + u'-' + fragment.intervalMax));
    setText("tls-fragment-packets", ifChanged(fragment.packets));
  }

  const NodeDraft& m_draft;
  ValueMap m_node;
};

}  // namespace

QString optionValueLabel(const QString& value) {
  if (value == kOptionDefault) return AppStrings::defaultOption();
  if (value == kOptionEnable) return AppStrings::enabledOption();
  return value == kOptionDisable ? AppStrings::disabledOption() : value;
}

QString canonicalFingerprint(const QString& name) {
  for (const QString& known : fingerprintNames()) {
    if (known.compare(name, Qt::CaseInsensitive) == 0) return known;
  }
  return name.isEmpty() ? kOptionDefault : name;
}

NodeDraft NodeDraft::fromNode(const ValueMap& node) {
  const auto either = [](const Value& first, const Value& second = {}) {
    return toQString((first.IsNull() ? second : first).ToString());
  };
  NodeDraft draft;
  draft.original = node;
  draft.type = nodeKindFromProxyMap(node).value_or(NodeType::shadowsocks);
  draft.fields = {
      {Field::address, either(node["server"])},
      {Field::port, either(node["port"])},
      {Field::password, either(node[passwordKey(draft.type)], node["auth_str"])},
      {Field::userId, either(node["uuid"])},
      {Field::alterId, either(node["alterId"], "0")},
      {Field::username, either(node["username"])},
      {Field::obfsPassword, either(node[obfsPasswordKey(draft.type)])},
      {Field::sni, hasTlsPage(draft.type) ? either(node["servername"], node["sni"])
                                          : either(node["sni"], node["servername"])},
      {Field::ech, either(node["ech-opts"]["config"], node["ech-config"])},
      {Field::alpn, toQString(Join(alpnOf(node), ","))},
      {Field::publicKey, either(node["reality-opts"]["public-key"], node["public-key"])},
      {Field::shortId, either(node["reality-opts"]["short-id"])},
      {Field::sha256, either(node["fingerprint"], node["sha256"])},
      {Field::remarks, either(node["name"])},
  };
  draft.filled = draft.fields;
  readOptions(node, draft);
  return draft;
}

NodeDraft NodeDraft::fromSubscription(const Profile& profile) {
  NodeDraft draft;
  draft.fields = {{Field::url, profile.url},
                  {Field::maximum, profile.maximum > 0 ? QString::number(profile.maximum) : ""},
                  {Field::userAgent, profile.userAgent},
                  {Field::remarks, profile.label}};
  draft.options = {{Option::udpRelay, optionOf(profile.udpRelay)},
                   {Option::allowInsecure, optionOf(profile.allowInsecure)},
                   {Option::tcpFastOpen, optionOf(profile.tcpFastOpen)}};
  draft.filled = draft.fields;
  draft.filter = profile.includeKeyword;
  return draft;
}

TriState NodeDraft::optionTriState(NodeOptionKey key) const {
  if (options.value(key) == kOptionEnable) return TriState::enabled;
  return options.value(key) == kOptionDisable ? TriState::disabled : TriState::defaultValue;
}

QString NodeDraft::shownOptionValue(const NodeOptionField& row) const {
  return options.value(row.key, row.key == Option::proxyThrough ? "" : optionChoices(row).first());
}

QStringList NodeDraft::optionChoices(const NodeOptionField& row) const {
  if (row.key == Option::tls && hasTlsPage(type)) return {kOptionDisable, kOptionEnable};
  if (row.key == Option::udpRelay && type == NodeType::vmess) {
    return {kOptionDisable, kOptionEnable, "packetaddr", "xudp"};
  }
  if (!row.choices.isEmpty()) return row.choices;
  return {kOptionDefault, kOptionDisable, kOptionEnable};
}

std::optional<NodeFieldKey> NodeDraft::missingField() const {
  for (const NodeField& row : nodeFieldsOf(type)) {
    const auto* field = std::get_if<NodeTextField>(&row);
    if (field != nullptr && field->required && text(field->key).isEmpty()) return field->key;
  }
  return std::nullopt;
}

QString NodeDraft::serverName() const {
  const QString remarks = text(Field::remarks);
  return remarks.isEmpty() ? nodeTypeDisplayName(type) + u' ' + text(Field::address) : remarks;
}

bool NodeDraft::canBeSaved() const {
  return !nodeTypeKeyword(type).empty() ||
         (!original.empty() && nodeKindFromProxyMap(original) == type);
}

void NodeDraft::changeType(NodeType newType) {
  if (std::exchange(type, newType) == newType) return;
  options.clear();
  if (type == NodeType::vmess && text(Field::alterId).isEmpty()) fields[Field::alterId] = "0";
}

ValueMap nodeMapFromEditor(const NodeDraft& draft) { return NodeEditor(draft).write(); }

std::optional<QString> nodeYamlText(const NodeDraft& draft) {
  if (nodeTypeKeyword(draft.type).empty()) return std::nullopt;
  return nodeMapToYaml(nodeMapFromEditor(draft));
}

Profile subscriptionFromEditor(const NodeDraft& draft, Profile profile) {
  profile.label = draft.text(Field::remarks);
  profile.url = draft.text(Field::url);
  profile.includeKeyword = draft.filter.trimmed();
  profile.maximum = draft.text(Field::maximum).toInt();
  profile.userAgent = draft.text(Field::userAgent);
  profile.udpRelay = draft.optionTriState(Option::udpRelay);
  profile.allowInsecure = draft.optionTriState(Option::allowInsecure);
  profile.tcpFastOpen = draft.optionTriState(Option::tcpFastOpen);
  return profile;
}

QString editorJsonText(const NodeDraft& draft) {
  if (draft.type != NodeType::subscribe) return toQString(ToJson(nodeMapFromEditor(draft)));
  ValueMap json{{"type", "Subscribe"}, {"url", draft.text(Field::url).toStdString()}};
  for (const auto& [key, value] : {std::pair("remark", draft.text(Field::remarks)),
                                   std::pair("maximum", draft.text(Field::maximum)),
                                   std::pair("userAgent", draft.text(Field::userAgent)),
                                   std::pair("filter", draft.filter.trimmed())}) {
    if (!value.isEmpty()) json.Set(key, value.toStdString());
  }
  return toQString(ToJson(json));
}

std::optional<QString> editorShareText(const NodeDraft& draft) {
  if (draft.type != NodeType::subscribe) return buildShareLink(nodeMapFromEditor(draft));
  const QString url = draft.text(Field::url);
  return url.isEmpty() ? std::nullopt : std::optional(url);
}

QString exportFileName(const NodeDraft& draft, const QString& extension) {
  static const QRegularExpression unsafe(R"([\\/:*?"<>|\x00-\x1f])");
  const QString name = draft.text(Field::remarks).replace(unsafe, "_");
  return (name.isEmpty() ? "node" : name) + u'.' + extension;
}

}  // namespace kestrune::app
