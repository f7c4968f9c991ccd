#include "app/profiles/nodes/share_link_builder.h"

#include <algorithm>

#include "app/state/qt_text.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

std::string escape(std::string_view text) { return PercentEncode(text, "!*'()"); }
std::string base64Url(std::string_view text) { return Base64Encode(text, Base64::kRawUrl); }

std::vector<std::string> textsOf(const Value& list) {
  std::vector<std::string> texts;
  for (const Value& item : list.AsList()) texts.push_back(item.ToString());
  return texts;
}

class LinkWriter {
 public:
  explicit LinkWriter(const ValueMap& node) : m_node(node) {}

  std::optional<std::string> write() {
    if (text("server").empty() || text("port").empty()) return std::nullopt;
    const std::string type = text("type");
    if (type == "ss") {
      if (!shadowsocksPlugin()) return std::nullopt;
      return uri(type, base64Url(text("cipher") + ':' + text("password")) + '@');
    }
    if (type == "ssr") return shadowsocksR();
    if (type == "vmess") return vmess();
    if (type == "trojan") {
      sni().insecure("allowInsecure").tlsIdentity();
      return carrier().uri(type, secret("password"));
    }
    if (type == "anytls")
      return sni().copy("hpkp", "fingerprint").insecure().uri(type, secret("password"));
    if (type == "brook") return uri(type, secret("password"));
    if (type == "vless") {
      if (tls()) add("security", reality() ? "reality" : "tls");
      sni().copy("flow");
      if (tls()) tlsIdentity();
      if (text("encryption") != "none") copy("encryption");
      return carrier().insecure("allowInsecure").uri(type, secret("uuid"));
    }
    if (type == "hysteria") {
      const std::string auth = text("auth-str", text("auth_str", text("password")));
      if (!auth.empty()) add("auth", auth);
      copy("protocol").copy("obfs").copy("upmbps", "up").copy("downmbps", "down");
      sni("peer");
      // The link names one protocol, the one that the client offers first.
      if (const std::vector<std::string> alpn = alpnOf(m_node); !alpn.empty()) add("alpn", alpn[0]);
      return copy("ports").insecure().uri(type, "");
    }
    if (type == "hysteria2") {
      copy("obfs").copy("obfs-password").sni().copy("pinSHA256", "fingerprint");
      return insecure().uri(type, secret("password"));
    }
    if (type == "snell") {
      const Value& obfs = m_node["obfs-opts"];
      copy("version").add("obfs", obfs["mode"]).add("obfs-host", obfs["host"]);
      if (m_node["udp"].AsBool()) add("udp", "1");
      return uri(type, secret("psk"));
    }
    if (type == "ssh") return uri(type, login(text("username", "root")));
    if (type == "wireguard") {
      copy("publickey", "public-key");
      // The local address of each family, both in one list.
      if (text("ipv6").empty()) {
        copy("address", "ip");
      } else {
        add("address", text("ip").empty() ? text("ipv6") : text("ip") + ',' + text("ipv6"));
      }
      if (m_node["dns"].IsList()) add("dns", Join(textsOf(m_node["dns"]), ","));
      copy("mtu").copy("keepalive", "persistent-keepalive").copy("presharedkey", "pre-shared-key");
      if (m_node["reserved"].IsList()) add("reserved", Join(textsOf(m_node["reserved"]), ","));
      return uri(type, secret("private-key"));
    }
    if (type == "tuic" || type == "juicity") {
      sni();
      if (type == "juicity") copy("congestion_control", "congestion-controller");
      return insecure("allow_insecure").uri(type, escape(text("uuid")) + ':' + secret("password"));
    }
    if (type == "socks5" || type == "http") {
      const bool anonymous = text("username").empty() && text("password").empty();
      return sni().insecure().uri(
          type == "http" ? httpScheme()
          : tls()        ? "socks5-tls"
                         : type,
          anonymous ? "" : escape(text("username")) + ':' + secret("password"));
    }
    if (type == "mieru") return copy("transport").generic(type);
    if (type == "relay") return copy("dialer-proxy").generic(type);
    if (type == "openconnect") return sni().insecure().generic(type);
    if (type == "trusttunnel") return sni().generic(type);
    if (type == "masque" || type == "lua") return generic(type);
    return std::nullopt;
  }

 private:
  std::string text(std::string_view key, std::string_view whenAbsent = {}) const {
    return m_node[key].IsNull() ? std::string(whenAbsent) : m_node[key].ToString();
  }
  bool tls() const { return m_node["tls"].AsBool(); }
  std::string serverName() const { return text("sni", text("servername")); }
  std::string secret(std::string_view key) const { return escape(text(key)) + '@'; }
  std::string login(const std::string& user) const {
    return escape(user) + (text("password").empty() ? "@" : ':' + secret("password"));
  }

  std::string serverAndPort() const {
    const std::string server = text("server");
    const bool bareIpv6 = Contains(server, ':') && !server.starts_with('[');
    return (bareIpv6 ? '[' + server + ']' : server) + ':' + text("port");
  }

  std::string httpScheme() const {
    const std::vector<std::string> alpn = alpnOf(m_node);
    if (std::ranges::count(alpn, "h3") > 0) return "http3";
    if (std::ranges::count(alpn, "h2") > 0) return "http2";
    return tls() ? "https" : "http";
  }

  LinkWriter& add(std::string_view parameter, const Value& value) {
    if (value.IsNull()) return *this;
    m_query +=
        fmt::format("{}{}={}", m_query.empty() ? '?' : '&', parameter, escape(value.ToString()));
    return *this;
  }
  LinkWriter& copy(std::string_view parameter, std::string_view key = {}) {
    return add(parameter, m_node[key.empty() ? parameter : key]);
  }
  LinkWriter& sni(std::string_view parameter = "sni") {
    return serverName().empty() ? *this : add(parameter, serverName());
  }
  LinkWriter& insecure(std::string_view parameter = "insecure") {
    return m_node["skip-cert-verify"].AsBool() ? add(parameter, "1") : *this;
  }

  // False for a plugin that the link cannot name: without it the link would be another server.
  bool shadowsocksPlugin() {
    const std::string plugin = text("plugin");
    const Value& options = m_node["plugin-opts"];
    const auto option = [&options](std::string_view key, std::string_view name) {
      return options[key].IsNull() ? std::string()
                                   : fmt::format(";{}={}", name, options[key].ToString());
    };
    if (plugin.empty()) return true;
    if (plugin == "obfs") {
      add("plugin", "obfs-local" + option("mode", "obfs") + option("host", "obfs-host"));
    } else if (plugin == "v2ray-plugin") {
      add("plugin", "v2ray-plugin" + option("mode", "mode") + option("host", "host") +
                        option("path", "path") + (options["tls"].AsBool() ? ";tls" : ""));
    }
    return !m_query.empty();
  }

  bool reality() const { return !m_node["reality-opts"]["public-key"].IsNull(); }
  // The browser that the hello imitates, the certificate pin and the REALITY key.
  LinkWriter& tlsIdentity() {
    copy("fp", "client-fingerprint");
    if (m_node["alpn"].IsList()) add("alpn", Join(textsOf(m_node["alpn"]), ","));
    copy("pcs", "fingerprint");
    if (!reality()) return *this;
    const Value& reality = m_node["reality-opts"];
    return add("pbk", reality["public-key"]).add("sid", reality["short-id"]);
  }
  // The transport and its settings, as the reader of these links takes them.
  LinkWriter& carrier() {
    const std::string network = text("network");
    if (network == "ws") {
      const Value& options = m_node["ws-opts"];
      add("type", options["v2ray-http-upgrade"].AsBool() ? "httpupgrade" : "ws");
      return add("path", options["path"]).add("host", options["headers"]["Host"]);
    }
    if (network == "grpc") {
      return add("type", network).add("serviceName", m_node["grpc-opts"]["grpc-service-name"]);
    }
    if (network == "h2") {
      const Value& options = m_node["h2-opts"];
      add("type", network).add("path", options["path"]);
      return options["host"].IsList() ? add("host", Join(textsOf(options["host"]), ",")) : *this;
    }
    if (network == "xhttp") {
      const Value& options = m_node["xhttp-opts"];
      add("type", network).add("path", options["path"]).add("host", options["host"]);
      return add("mode", options["mode"]);
    }
    if (network == "http") {
      const Value& options = m_node["http-opts"];
      add("type", "tcp").add("headerType", "http").add("path", options["path"][0]);
      const Value& hosts = options["headers"]["Host"];
      if (hosts.IsList()) add("host", Join(textsOf(hosts), ","));
      return add("method", options["method"]);
    }
    return copy("type", "network");
  }

  std::string uri(const std::string& scheme, const std::string& userInfo) const {
    const std::string name = text("name");
    return scheme + "://" + userInfo + serverAndPort() + m_query +
           (name.empty() ? "" : '#' + escape(name));
  }

  std::string generic(const std::string& scheme) const {
    const std::string user = escape(text("username"));
    if (text("password").empty()) {
      // The colon tells a username from a password, which the user info alone stands for.
      return uri(scheme, user.empty() ? "" : user + ":@");
    }
    return uri(scheme, user + ':' + secret("password"));
  }

  std::string shadowsocksR() const {
    return "ssr://" +
           base64Url(fmt::format("{}:{}:{}:{}:{}/?obfsparam={}&protoparam={}&remarks={}{}",
                                 serverAndPort(), text("protocol", "origin"), text("cipher"),
                                 text("obfs", "plain"), base64Url(text("password")),
                                 base64Url(text("obfs-param")), base64Url(text("protocol-param")),
                                 base64Url(text("name")), m_node["udp"].AsBool() ? "&udp=1" : ""));
  }

  bool kcp() const { return text("network") == "kcp" || text("network") == "mkcp"; }

  // The one "path" of the link names the gRPC service, the path of HTTP/2 and XHTTP, and the
  // seed of mKCP, too.
  std::string vmessPath() const {
    const std::string network = text("network");
    if (network == "grpc") return m_node["grpc-opts"]["grpc-service-name"].ToString();
    if (network == "h2") return m_node["h2-opts"]["path"].ToString();
    if (network == "xhttp") return m_node["xhttp-opts"]["path"].ToString();
    if (kcp()) return m_node["mkcp-opts"]["seed"].ToString();
    if (network == "http") return m_node["http-opts"]["path"][0].ToString();
    return m_node["ws-opts"]["path"].ToString();
  }

  std::string vmessHost() const {
    const std::string network = text("network");
    if (network == "xhttp") return m_node["xhttp-opts"]["host"].ToString();
    if (network == "http") return Join(textsOf(m_node["http-opts"]["headers"]["Host"]), ",");
    if (network == "h2") return Join(textsOf(m_node["h2-opts"]["host"]), ",");
    return m_node["ws-opts"]["headers"]["Host"].ToString();
  }

  // The HTTP disguise is plain TCP with a header type of "http"; a network "http" is HTTP/2.
  std::string vmessNetwork() const {
    if (text("network") == "ws" && m_node["ws-opts"]["v2ray-http-upgrade"].AsBool()) {
      return "httpupgrade";
    }
    return text("network") == "http" ? "tcp" : text("network", "tcp");
  }

  std::string vmess() const {
    const std::string header = kcp() ? m_node["mkcp-opts"]["header"].ToString()
                               : text("network") == "http" ? "http"
                                                           : "";
    return "vmess://" + Base64Encode(ToJson(ValueMap{
                            {"v", "2"},
                            {"ps", text("name")},
                            {"add", text("server")},
                            {"port", text("port")},
                            {"id", text("uuid")},
                            {"aid", text("alterId", "0")},
                            {"scy", text("cipher", "auto")},
                            {"net", vmessNetwork()},
                            {"type", header.empty() ? "none" : header},
                            {"host", vmessHost()},
                            {"path", vmessPath()},
                            {"tls", tls() ? "tls" : ""},
                            {"sni", serverName()},
                        }));
  }

  const ValueMap& m_node;
  std::string m_query;
};

}  // namespace

std::vector<std::string> alpnOf(const ValueMap& node) {
  const Value& alpn = node["alpn"];
  return alpn.AsString().empty() ? textsOf(alpn) : std::vector{alpn.AsString()};
}

std::optional<QString> buildShareLink(const ValueMap& node) {
  const std::optional<std::string> link = LinkWriter(node).write();
  if (!link) return std::nullopt;
  return toQString(*link);
}

}  // namespace kestrune::app
