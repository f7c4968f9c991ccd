#include "app/profiles/nodes/proxy_line.h"

#include <algorithm>

#include "app/profiles/nodes/link_forms.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

// What follows the port, under the many names that each value goes by.
struct Line {
  std::string type;
  LinkOptions options;
  std::vector<std::string> positional;

  std::string secret() const {
    return options.firstNonEmpty({"password", "auth", "auth_str", "psk", "privatekey"});
  }
  std::string user() const { return options.firstNonEmpty({"user", "uuid", "id"}); }
  std::string uuid() const { return secret().empty() ? user() : secret(); }
  std::string sni() const { return options.firstNonEmpty({"peer", "sni", "servername"}); }
  std::string cipher(std::string_view fallback) const {
    return options.firstNonEmpty({"method", "cipher"}, fallback);
  }
  std::string obfs() const { return options["obfs"]; }
  std::string obfsHost() const { return options.firstNonEmpty({"obfs-host", "obfs_host", "host"}); }
  std::string obfsParameter() const {
    return options.firstNonEmpty({"obfsparam", "obfs-param", "obfs_param"});
  }
  std::string orPositional(const std::string& value, size_t index) const {
    return value.empty() && index < positional.size() ? positional[index] : value;
  }
  std::string username() const {
    return orPositional(options.firstNonEmpty({"username", "user"}), 0);
  }
  std::string password() const { return orPositional(secret(), 1); }
  bool flag(std::string_view name) const { return options.anyFlag({name}); }
  bool insecure() const {
    return isTrueFlag(options.firstNonEmpty({"allowinsecure", "insecure"})) ||
           flag("skip-common-name-verify");
  }
  bool tls() const {
    return flag("tls") || type == "socks5-tls" || (type.starts_with("http") && type != "http");
  }
  bool webSocket() const { return obfs() == "websocket" || obfs() == "ws"; }
};

NodeWriter& writeServerName(NodeWriter& node, const Line& line) {
  return node.text("sni", line.sni()).flag("skip-cert-verify", line.insecure());
}

void writeRelayOptions(NodeWriter& node, const Line& line) {
  node.flag("udp", line.flag("udp")).flag("tfo", line.flag("tfo"));
  if (!line.webSocket()) return;
  node.webSocket(line.options.firstNonEmpty({"obfs-uri", "path"}), line.obfsHost());
}

bool writeShadowsocks(NodeWriter& node, const Line& line) {
  node.set("cipher", line.cipher("aes-256-gcm")).set("password", line.secret());
  writeRelayOptions(node, line);
  return !line.secret().empty();
}

bool writeShadowsocksR(NodeWriter& node, const Line& line) {
  node.set("cipher", line.cipher("aes-256-cfb"))
      .set("password", line.secret())
      .set("protocol", line.options.firstNonEmpty({"protocol"}, "origin"))
      .set("obfs", line.options.firstNonEmpty({"obfs"}, "plain"))
      .text("obfs-param", line.obfsParameter())
      .text("protocol-param", line.options.firstNonEmpty({"protoparam", "protocol-param"}))
      .flag("udp", line.flag("udp"));
  return !line.secret().empty();
}

bool writeVmess(NodeWriter& node, const Line& line) {
  node.set("uuid", line.uuid())
      .set("alterId", 0)
      .integer("alterId", line.options.firstNonEmpty({"alterid", "aid"}))
      .set("cipher", line.cipher("auto"))
      .flag("tls", line.tls())
      .text("servername", line.sni());
  writeRelayOptions(node, line);
  return !line.uuid().empty();
}

bool writeVless(NodeWriter& node, const Line& line) {
  node.set("uuid", line.uuid())
      .flag("tls", line.tls())
      .text("servername", line.sni())
      .text("flow", line.options["flow"])
      .text("network", line.webSocket()        ? "ws"
                       : line.obfs() == "grpc" ? "grpc"
                                               : "");
  return !line.uuid().empty();
}

bool writePasswordOverTls(NodeWriter& node, const Line& line) {
  writeServerName(node.set("password", line.secret()), line);
  return !line.secret().empty();
}

bool writeHysteria(NodeWriter& node, const Line& line) {
  node.set("auth-str", line.secret())
      .set("protocol", line.options.firstNonEmpty({"protocol"}, "udp"))
      .set("up", line.options.firstNonEmpty({"upmbps", "up"}, "20"))
      .set("down", line.options.firstNonEmpty({"downmbps", "down"}, "100"))
      .text("obfs", line.obfsParameter().empty() ? line.obfs() : line.obfsParameter());
  writeServerName(node, line).list("alpn", line.options["alpn"]);
  return !line.secret().empty();
}

bool writeHysteria2(NodeWriter& node, const Line& line) {
  node.set("password", line.secret())
      .text("obfs", line.obfs())
      .text("obfs-password", line.obfsParameter());
  writeServerName(node, line);
  return !line.secret().empty();
}

bool writeTuic(NodeWriter& node, const Line& line) {
  const std::string uuid = line.orPositional(line.user(), 0);
  node.set("uuid", uuid).set("password", line.password());
  writeServerName(node, line).flag("udp", line.flag("udp"));
  return !uuid.empty() && !line.password().empty();
}

bool writeSnell(NodeWriter& node, const Line& line) {
  node.set("psk", line.secret())
      .set("version", 4)
      .integer("version", line.options["version"])
      .flag("udp", line.flag("udp"))
      .snellObfs(line.obfs(), line.obfsHost(), line.options["obfs-uri"]);
  return !line.secret().empty();
}

bool writeSsh(NodeWriter& node, const Line& line) {
  node.set("username", "root").text("username", line.username()).text("password", line.password());
  return true;
}

bool writeWireGuard(NodeWriter& node, const Line& line) {
  const LinkOptions& options = line.options;
  const std::string key = line.secret().empty() ? options["private-key"] : line.secret();
  node.set("private-key", key)
      .set("ip", options.firstNonEmpty({"ip", "address"}, "10.0.0.2/32"))
      .set("udp", true)
      .text("public-key", options.firstNonEmpty({"publickey", "public-key"}))
      .list("dns", options["dns"], ",/")
      .integer("mtu", options["mtu"])
      .integer("persistent-keepalive", options["keepalive"])
      .wireGuardReserved(options["reserved"]);
  return !key.empty();
}

bool writeSocks(NodeWriter& node, const Line& line) {
  node.flag("tls", line.tls()).text("username", line.username()).text("password", line.password());
  return line.type != "brook" || !line.password().empty();
}

bool writeHttp(NodeWriter& node, const Line& line) {
  writeSocks(node, line);
  writeServerName(node, line);
  node.list("alpn", line.type == "http2" ? "h2" : line.type == "http3" ? "h3" : "");
  return true;
}

struct LineForm {
  std::string_view word;
  std::string_view type;
  bool (*write)(NodeWriter& node, const Line& line);  // false when something needed is missing
};

constexpr LineForm kLineForms[] = {
    {"ss", "ss", writeShadowsocks},
    {"ssr", "ssr", writeShadowsocksR},
    {"vmess", "vmess", writeVmess},
    {"vless", "vless", writeVless},
    {"trojan", "trojan", writePasswordOverTls},
    {"anytls", "anytls", writePasswordOverTls},
    {"hysteria", "hysteria", writeHysteria},
    {"hy", "hysteria", writeHysteria},
    {"hysteria2", "hysteria2", writeHysteria2},
    {"hy2", "hysteria2", writeHysteria2},
    {"tuic", "tuic", writeTuic},
    {"juicity", "tuic", writeTuic},
    {"snell", "snell", writeSnell},
    {"ssh", "ssh", writeSsh},
    {"wireguard", "wireguard", writeWireGuard},
    {"wg", "wireguard", writeWireGuard},
    {"http", "http", writeHttp},
    {"https", "http", writeHttp},
    {"http2", "http", writeHttp},
    {"http3", "http", writeHttp},
    {"socks5", "socks5", writeSocks},
    {"socks5-tls", "socks5", writeSocks},
    {"brook", "socks5", writeSocks},
};

}  // namespace

std::optional<ValueMap> parseProxyLine(std::string_view text) {
  const CutText cut = Cut(text, "=");
  const std::string_view name = Trim(cut.before);
  if (name.empty() || name.starts_with('#') || name.starts_with('-') || Contains(name, ':') ||
      EqualsIgnoreCase(cut.before, "STATUS") || EqualsIgnoreCase(cut.before, "REMARKS")) {
    return std::nullopt;
  }
  const auto fields = Split(cut.after, ",");
  if (fields.size() < 3) return std::nullopt;

  Line line;
  line.type = ToLower(Trim(fields[0]));
  const LineForm* form = std::ranges::find(kLineForms, line.type, &LineForm::word);
  if (form == std::end(kLineForms)) return std::nullopt;
  for (size_t i = 3; i < fields.size(); ++i) {
    const std::string_view field = Trim(fields[i]);
    if (const CutText option = Cut(field, "="); option.found && !option.before.empty()) {
      line.options.set(ToLower(Trim(option.before)), std::string(option.after));
    } else if (!field.empty()) {
      line.positional.emplace_back(field);
    }
  }
  auto node = startNode(form->type, {}, name, Trim(fields[1]), fields[2]);
  if (!node || !form->write(*node, line)) return std::nullopt;
  return node->take();
}

}  // namespace kestrune::app
