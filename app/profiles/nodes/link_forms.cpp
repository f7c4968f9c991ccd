/*
 * Turns a share link into a node's map of keys, chosen by the link's scheme. parseLinkOfScheme
 * sends some schemes to parsers of their own; for the others it finds a row in a table, parses the
 * link as a URI, starts the node with name, server and port, and lets the row's function write the
 * protocol's keys. Those functions share helpers for TLS, transport and login, and a false result
 * from one of them discards the node, so they may write keys before they check what they need. The
 * Base64 parsers use startNode and writeVlessOptions too, which keeps the keys of both kinds of
 * link alike.
 */
#include "app/profiles/nodes/link_forms.h"

#include <algorithm>

#include "base/text.h"

namespace kestrune::app {
namespace {

// One scheme and how its links are read. `type` goes into the node, `label` serves for the name of
// a nameless link, and `defaultPort` stands in for a missing port. An empty `defaultPort` makes
// the port mandatory, since startNode refuses an empty one.
struct UriForm {
  std::string_view scheme;
  std::string_view type;
  std::string_view label;
  std::string_view defaultPort;
  // Adds the form's own keys; false when the link lacks something that it needs.
  bool (*write)(NodeWriter& node, const LinkParts& link, std::string_view scheme);
};

// The query is asked only when there is no user info at all. The user info is used whole, so "a:b"
// before the "@" is the single secret "a:b".
std::string userInfoOr(const LinkParts& link, LinkOptions::Names names) {
  return link.userInfo.empty() ? link.query.firstPresent(names) : link.userInfo;
}

// A "+" in a Base64 key is often left unescaped, and a query's reader takes it for a blank.
std::string base64Key(std::string_view value) { return ReplaceAll(value, " ", "+"); }

// The TLS keys that Trojan and VLESS links have in common. It is the presence of "pbk" that brings
// in the REALITY options, whatever "security" says; the short id is then set as well, even if the
// link has none.
void writeTlsIdentity(NodeWriter& node, const LinkOptions& query) {
  const std::string realityKey = query["pbk"];
  node.text("client-fingerprint", query.firstNonEmpty({"fp"}, "chrome"))
      .list("alpn", query["alpn"])
      .text("fingerprint", query["pcs"]);
  if (realityKey.empty()) return;
  node.options("reality-opts",
               NodeWriter().set("public-key", realityKey).set("short-id", query["sid"]));
}

// Writes the transport named by "type". The name is compared in lower case, so "WS" works like
// "ws". Plain TCP and unknown names write nothing.
void writeCarrier(NodeWriter& node, const LinkOptions& query) {
  const std::string type = ToLower(query["type"]);
  const std::string path = query["path"];
  const std::string host = query["host"];
  NodeWriter options;
  // Plain TCP whose requests look like HTTP ones; "http" alone names HTTP/2.
  if ((type == "tcp" || type.empty()) && ToLower(query["headerType"]) == "http") {
    node.httpDisguise(path, host, query["method"]);
  } else if (type == "ws") {
    node.webSocket(path, host);
  } else if (type == "httpupgrade") {
    // The node has no network for HTTP upgrade; it is written as WebSocket with a flag.
    options.text("path", path).options("headers", NodeWriter().text("Host", host));
    node.set("network", "ws").options("ws-opts", options.set("v2ray-http-upgrade", true));
  } else if (type == "grpc") {
    options.text("grpc-service-name", query["serviceName"]);
    node.set("network", type).options("grpc-opts", options);
  } else if (type == "h2" || type == "http") {
    // Both spellings end as "h2", the name used in the node.
    node.set("network", "h2").options("h2-opts", options.text("path", path).list("host", host));
  } else if (type == "xhttp") {
    options.text("path", path).text("host", host).text("mode", query["mode"]);
    node.set("network", type).options("xhttp-opts", options);
  }
}

// Needs no check of the user info: parseLinkOfScheme has already sent links without it to
// parseCompactVlessLink.
bool writeVless(NodeWriter& node, const LinkParts& link, std::string_view) {
  writeVlessOptions(node.set("uuid", link.userInfo), link.query);
  return true;
}

// The whole user info is the password, colons included, so link.login is not used here.
bool writeTrojan(NodeWriter& node, const LinkParts& link, std::string_view) {
  node.set("password", link.userInfo)
      .text("sni", link.query["sni"])
      .flag("skip-cert-verify", link.query.anyFlag({"allowInsecure", "insecure"}));
  writeTlsIdentity(node, link.query);
  writeCarrier(node, link.query);
  return !link.userInfo.empty();
}

// The bandwidths fall back to 20 up and 100 down only when the link does not name them: "upmbps="
// is present, so it yields an empty value and not "20". For "protocol" and "obfs" an empty value
// counts as missing.
bool writeHysteria(NodeWriter& node, const LinkParts& link, std::string_view) {
  const LinkOptions& query = link.query;
  const std::string auth = userInfoOr(link, {"auth", "auth_str"});
  node.set("auth-str", auth)
      .set("protocol", query.firstNonEmpty({"protocol"}, "udp"))
      .set("up", query.firstPresent({"upmbps", "up"}, "20"))
      .set("down", query.firstPresent({"downmbps", "down"}, "100"))
      // The key of the obfuscation; "obfs" itself may only name its kind.
      .text("obfs", query.firstNonEmpty({"obfsParam", "obfs"}))
      .text("sni", query.firstPresent({"peer", "sni"}))
      .list("alpn", query["alpn"])
      .text("ports", query["ports"])
      .flag("skip-cert-verify", query.anyFlag({"insecure", "allowInsecure"}));
  return !auth.empty();
}

// The password comes from the user info or, without one, from "password" and then "auth". A link
// with none of them is refused.
bool writeHysteria2(NodeWriter& node, const LinkParts& link, std::string_view) {
  const std::string password = userInfoOr(link, {"password", "auth"});
  node.set("password", password)
      .text("obfs", link.query["obfs"])
      .text("obfs-password", link.query["obfs-password"])
      .text("sni", link.query["sni"])
      .text("fingerprint", link.query["pinSHA256"])
      .flag("skip-cert-verify", link.query.anyFlag({"insecure"}));
  return !password.empty();
}

bool writeAnyTls(NodeWriter& node, const LinkParts& link, std::string_view) {
  node.set("password", link.userInfo)
      .text("sni", link.query["sni"])
      .text("fingerprint", link.query["hpkp"])
      .flag("skip-cert-verify", link.query.anyFlag({"insecure", "allowInsecure"}));
  return !link.userInfo.empty();
}

// Needs "uuid:password" before the "@". What is tested is the colon, so "uuid@h:443" is refused
// while "uuid:@h:443" passes with an empty password. Juicity links share this function and the
// node type, and "congestion_control" is read for them alone.
bool writeTuic(NodeWriter& node, const LinkParts& link, std::string_view scheme) {
  const auto& [uuid, password, found] = link.login;
  node.set("uuid", uuid).set("password", password).text("sni", link.query["sni"]);
  if (scheme == "juicity") node.text("congestion-controller", link.query["congestion_control"]);
  node.flag("skip-cert-verify", link.query.anyFlag({"allow_insecure", "insecure"}));
  return found;
}

// Version 4 is set first, so that a version given in the link can replace it.
bool writeSnell(NodeWriter& node, const LinkParts& link, std::string_view) {
  const LinkOptions& query = link.query;
  node.set("psk", link.userInfo)
      .set("version", 4)
      .integer("version", query["version"])
      .flag("udp", query.anyFlag({"udp"}))
      .snellObfs(query["obfs"], query.firstPresent({"obfs-host", "host"}), query["obfs-uri"]);
  return !link.userInfo.empty();
}

// Nothing is mandatory here: a link with only a host logs in as "root" on the table's port 22. The
// "password" parameter is read only if the user info has no colon.
bool writeSsh(NodeWriter& node, const LinkParts& link, std::string_view) {
  const auto& [user, password, found] = link.login;
  node.set("username", user.empty() ? "root" : user)
      .text("password", found ? password : link.query["password"]);
  return true;
}

bool writeWireGuard(NodeWriter& node, const LinkParts& link, std::string_view) {
  const LinkOptions& query = link.query;
  // The key may stand before the "@" or in the query. Only the private key is required; the other
  // keys and settings are optional.
  const std::string privateKey = base64Key(userInfoOr(link, {"privatekey", "privateKey"}));
  node.set("private-key", privateKey)
      .wireGuardAddresses(query.firstPresent({"address", "ip"}, "10.0.0.2/32"))
      .set("udp", true)
      .text("public-key", base64Key(query.firstPresent({"publickey", "publicKey"})))
      .text("pre-shared-key", base64Key(query.firstPresent({"presharedkey", "preSharedKey"})))
      .list("dns", query["dns"], ",/")
      .integer("mtu", query["mtu"])
      .integer("persistent-keepalive", query["keepalive"])
      .wireGuardReserved(query["reserved"]);
  return !privateKey.empty();
}

// The table gives these nodes the type "socks5". The server may have come from the query, through
// takeServerFromQuery.
bool writeBrook(NodeWriter& node, const LinkParts& link, std::string_view) {
  const std::string password = userInfoOr(link, {"password"});
  node.set("password", password);
  return !password.empty();
}

// Accepts "user:password" as it stands or as Base64: "dXNlcjpwdw==" gives "user" and "pw". User
// info that fits neither shape adds no login, and the proxy is then used without one.
void writeLogin(NodeWriter& node, const LinkParts& link) {
  if (link.login.parted) {
    node.set("username", link.login.user).set("password", link.login.password);
    return;
  }
  const std::string decoded = decodeBase64Text(link.userInfo).value_or("");
  if (const CutText cut = Cut(decoded, ":"); cut.found) {
    node.set("username", cut.before).set("password", cut.after);
  }
}

// The TLS settings of a SOCKS or HTTP proxy, as the builder writes them.
void writeProxyTls(NodeWriter& node, const LinkOptions& query) {
  node.text("sni", query["sni"]).flag("skip-cert-verify", query.anyFlag({"insecure"}));
}

// The scheme alone decides on TLS. A login is optional, so each link with a usable server is
// accepted.
bool writeSocks(NodeWriter& node, const LinkParts& link, std::string_view scheme) {
  writeLogin(node.flag("tls", scheme == "socks5-tls"), link);
  writeProxyTls(node, link.query);
  return true;
}

// Web addresses share these schemes, so the result depends on the link's shape: a path of at most
// "/" and either a port or user info. "h:8080" and "user:pw@h" pass, whereas a bare "h" or
// "h:8080/list" does not.
bool writeHttp(NodeWriter& node, const LinkParts& link, std::string_view scheme) {
  node.flag("tls", scheme != "http");
  // The digit in the scheme picks the HTTP version to negotiate; "http" and "https" leave it open.
  node.list("alpn", scheme == "http2" ? "h2" : scheme == "http3" ? "h3" : "");
  writeLogin(node, link);
  writeProxyTls(node, link.query);
  // Anything else is an ordinary web address.
  return link.path.size() <= 1 && !(link.port.empty() && link.userInfo.empty());
}

// For protocols without special rules. User info without a colon is the password, not the user
// name: "pw@h" gives the password "pw" and an empty user name.
bool writeGeneric(NodeWriter& node, const LinkParts& link, std::string_view scheme) {
  const auto& [user, password, parted] = link.login;
  node.text("username", parted ? user : "")
      .text("password", parted ? password : user)
      .text("sni", link.query["sni"])
      .text("dialer-proxy", link.query["dialer-proxy"])
      .flag("skip-cert-verify", link.query.anyFlag({"insecure"}));
  if (scheme == "mieru") node.text("transport", link.query["transport"]);
  return true;
}

// Schemes are matched exactly and in lower case, so each alias needs its own row. Rows for "ss",
// "ssr" or "vmess" would never be reached, as parseLinkOfScheme handles these first. The function
// in a row also matters there: rows with writeSocks or writeHttp get their Base64 login repaired
// before parsing.
constexpr UriForm kUriForms[] = {
    {"trojan", "trojan", "Trojan", "", writeTrojan},
    {"vless", "vless", "VLESS", "", writeVless},
    {"hysteria", "hysteria", "Hysteria", "443", writeHysteria},
    {"hy", "hysteria", "Hysteria", "443", writeHysteria},
    {"hysteria2", "hysteria2", "Hysteria2", "443", writeHysteria2},
    {"hy2", "hysteria2", "Hysteria2", "443", writeHysteria2},
    {"anytls", "anytls", "AnyTLS", "443", writeAnyTls},
    {"tuic", "tuic", "TUIC", "", writeTuic},
    {"juicity", "tuic", "Juicity", "443", writeTuic},
    {"snell", "snell", "Snell", "443", writeSnell},
    {"ssh", "ssh", "SSH", "22", writeSsh},
    {"wireguard", "wireguard", "WireGuard", "51820", writeWireGuard},
    {"wg", "wireguard", "WireGuard", "51820", writeWireGuard},
    {"brook", "socks5", "Brook", "", writeBrook},
    {"socks", "socks5", "Socks5", "1080", writeSocks},
    {"socks5", "socks5", "Socks5", "1080", writeSocks},
    {"socks5-tls", "socks5", "Socks5", "443", writeSocks},
    {"http", "http", "HTTP", "80", writeHttp},
    {"https", "http", "HTTP", "443", writeHttp},
    {"http2", "http", "HTTP", "443", writeHttp},
    {"http3", "http", "HTTP", "443", writeHttp},
    {"mieru", "mieru", "Mieru", "443", writeGeneric},
    {"relay", "relay", "Relay", "443", writeGeneric},
    {"openconnect", "openconnect", "OpenConnect", "443", writeGeneric},
    {"trusttunnel", "trusttunnel", "TrustTunnel", "443", writeGeneric},
    {"masque", "masque", "MASQUE", "443", writeGeneric},
    {"lua", "lua", "Lua", "443", writeGeneric},
};

// A Brook link may name its server in the query.
void takeServerFromQuery(LinkParts& link) {
  // The address is used only if the link has no host of its own. "server=h:9999" gives host "h"
  // and port "9999".
  const std::string address = link.query.firstPresent({"server", "address"});
  if (const CutText cut = CutLast(address, ":"); link.host.empty() && cut.found) {
    link.host = cut.before;
    // An unusable port is emptied so that the "port" parameter below can fill it. Brook has no
    // default port, so if that is missing too, startNode refuses the link.
    link.port = parsePort(cut.after) ? cut.after : "";
  }
  if (link.port.empty()) link.port = link.query["port"];
}

}  // namespace

std::optional<NodeWriter> startNode(std::string_view type, std::string_view label,
                                    std::string_view name, std::string_view server,
                                    std::string_view port) {
  // The brackets go first, so "[]" counts as no server and a name made from the label shows the
  // bare address.
  server = withoutBrackets(server);
  const std::optional<int> number = parsePort(port);
  if (server.empty() || !number) return std::nullopt;
  return NodeWriter(name.empty() ? fmt::format("{} {}", label, server) : std::string(name), server,
                    *number, type);
}

void writeVlessOptions(NodeWriter& node, const LinkOptions& query) {
  const std::string security = query["security"];
  // Three spellings turn TLS on; "tls=1" is one of them, so "security" may be missing. The server
  // name and the TLS identity are written only in that case.
  if (security == "tls" || security == "reality" || query["tls"] == "1") {
    node.set("tls", true).text("servername", query.firstPresent({"sni", "peer"}));
    writeTlsIdentity(node, query);
  }
  // A number in "xtls" stands for a flow, but an explicit "flow" wins: "xtls=2" alone gives
  // "xtls-rprx-vision".
  const std::string xtls = query["xtls"];
  const char* impliedFlow = xtls == "2"   ? "xtls-rprx-vision"
                            : xtls == "1" ? "xtls-rprx-direct"
                                          : "";
  node.text("flow", query.firstNonEmpty({"flow"}, impliedFlow));
  // "none" means that there is no extra encryption, so the key is left out.
  if (query["encryption"] != "none") node.text("encryption", query["encryption"]);
  writeCarrier(node, query);
  node.flag("skip-cert-verify", query.anyFlag({"allowInsecure", "insecure"}))
      .flag("tfo", query.anyFlag({"tfo"}));
}

// Some clients write a login's Base64 into the link as it is, where a "/" of it would end the
// authority: that "/" is escaped when all that precedes the link's last "@" is the Base64 of a
// login.
std::string escapeRawBase64Login(std::string_view text) {
  const CutText scheme = Cut(text, "://");
  const std::string_view rest = scheme.after;
  // The last "@" is looked for before any "?" or "#", so one in the query or the name is not taken
  // for the end of the login.
  const CutText user = CutLast(rest.substr(0, rest.find_first_of("?#")), "@");
  const auto isBase64 = [](char c) { return IsLetter(c) || IsDigit(c) || Contains("+/=", c); };
  // The link stays as it is unless all of this holds. The decoding test comes last and settles it:
  // a path with an "@" may consist of Base64 characters too, but has to decode to text with a
  // colon to be changed.
  if (!user.found || !Contains(user.before, '/') || !std::ranges::all_of(user.before, isBase64) ||
      !Contains(decodeBase64Text(user.before).value_or(""), ':')) {
    return std::string(text);
  }
  // LinkParts::parse turns "%2F" back into "/" when it decodes the user info. The "+ 1" steps over
  // the "@", which the format string puts back.
  return fmt::format("{}://{}@{}", scheme.before, ReplaceAll(user.before, "/", "%2F"),
                     rest.substr(user.before.size() + 1));
}

std::optional<ValueMap> parseLinkOfScheme(std::string_view scheme, std::string_view text) {
  if (scheme == "ss") return parseShadowsocksLink(text);
  if (scheme == "ssr") return parseShadowsocksRLink(text);
  if (scheme == "vmess") return parseVmessLink(text);
  const UriForm* form = std::ranges::find(kUriForms, scheme, &UriForm::scheme);
  if (form == std::end(kUriForms)) return std::nullopt;

  // Compares the functions and not the schemes, so it covers each alias of the SOCKS and HTTP
  // forms.
  const bool login = form->write == writeSocks || form->write == writeHttp;
  std::optional<LinkParts> link = LinkParts::parse(login ? escapeRawBase64Login(text) : text);
  // A compact link has no "@" outside its Base64, so as a URI it either fails to parse or shows no
  // user info. This must come before the general refusal below.
  if (scheme == "vless" && (!link || link->host.empty() || link->userInfo.empty())) {
    return parseCompactVlessLink(text);
  }
  if (!link) return std::nullopt;
  // Has to run before startNode, which would refuse the empty host.
  if (scheme == "brook") takeServerFromQuery(*link);
  auto node = startNode(form->type, form->label, link->name, link->host,
                        link->port.empty() ? form->defaultPort : link->port);
  if (!node || !form->write(*node, *link, scheme)) return std::nullopt;
  return node->take();
}

}  // namespace kestrune::app
