/*
 * Turns share links whose body may be Base64 into a node's map of keys. Each parser cuts the link
 * apart, decodes the body where that is needed, splits it into credentials, server and port, and
 * passes the last two to startNode, which refuses an empty server or a bad port. The protocol's
 * own keys follow, and take() hands over the finished map. nullopt says that the text cannot be
 * used as this form, which parseVmessLink relies on to try one reading after another. Several
 * helpers hold views, so the link or the decoded body must outlive them.
 */
#include "app/profiles/nodes/link_forms.h"
#include "base/json.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

// What stands between "://" and the query, the query, and the name.
struct EncodedLink {
  // The fragment is cut off before the query, so a "?" in the name does not start a query.
  explicit EncodedLink(std::string_view link) {
    const CutText fragment = Cut(Cut(link, "://").after, "#");
    const CutText cut = Cut(fragment.before, "?");
    body = cut.before;
    query = LinkOptions::fromQuery(cut.after);
    name = percentDecodeLeniently(fragment.after);
  }

  // Still encoded, and a view into the link given to the constructor.
  std::string_view body;
  LinkOptions query;
  std::string name;
};

// "credentials@server:port". The views point into the text.
struct Authority {
  // The last "@" and the last ":" count, so earlier ones stay in the credentials or the server:
  // "aes:p@w@[::1]:8388" gives "aes:p@w", "[::1]" and "8388".
  explicit Authority(std::string_view text) {
    const CutText at = CutLast(text, "@");
    const CutText colon = CutLast(at.after, ":");
    credentials = at.before;
    server = colon.before;
    port = colon.after;
  }

  std::string_view credentials, server, port;
};

// The value is a plugin name and its options, parted by ";": "obfs-local;obfs=http;obfs-host=h"
// gives the plugin "obfs" with mode "http" and host "h". Without options, or with a name that
// neither test matches, the node gets no plugin.
void writeShadowsocksPlugin(NodeWriter& node, const std::string& plugin) {
  const CutText name = Cut(plugin, ";");
  if (!name.found) return;
  LinkOptions given;
  for (const std::string_view option : Fields(name.after, ";")) {
    const CutText cut = Cut(option, "=");
    given.set(std::string(cut.before), std::string(cut.after));
  }
  NodeWriter options;
  if (Contains(name.before, "obfs")) {
    options.set("mode", given["obfs"]).text("host", given["obfs-host"]);
    node.set("plugin", "obfs").options("plugin-opts", options);
  } else if (Contains(name.before, "v2ray-plugin")) {
    // The "tls" option may stand without a value, so its presence is asked for, not its content.
    options.set("mode", given.firstNonEmpty({"mode", "obfs"}, "websocket"))
        .text("host", given.firstNonEmpty({"host", "obfs-host"}))
        .text("path", given["path"])
        .flag("tls", given.has("tls"));
    node.set("plugin", "v2ray-plugin").options("plugin-opts", options);
  }
}

std::optional<ValueMap> vmessFromJson(const Value& json) {
  const auto text = [&json](std::string_view key) { return json[key].ToString(); };
  auto node = startNode("vmess", "VMess", text("ps"), text("add"), text("port"));
  if (!node || text("id").empty()) return std::nullopt;
  // The defaults go in first so that a value from the link can replace them; in the other order
  // the default would win.
  node->set("uuid", text("id")).set("alterId", 0).integer("alterId", text("aid"));
  node->set("cipher", "auto").text("cipher", text("scy"));
  if (text("tls") == "tls") node->set("tls", true).text("servername", text("sni"));
  // TCP without the disguise gets no transport keys, and neither does a network that no branch
  // names.
  if (const std::string network = text("net"); network == "tcp" && text("type") == "http") {
    node->httpDisguise(text("path"), text("host"), "");
  } else if (network == "ws") {
    node->webSocket(text("path"), text("host"));
  } else if (network == "httpupgrade") {
    // HTTP upgrade is not a network of its own in the node but WebSocket with a flag set.
    NodeWriter options;
    options.text("path", text("path")).options("headers", NodeWriter().text("Host", text("host")));
    node->set("network", "ws").options("ws-opts", options.set("v2ray-http-upgrade", true));
  } else if (network == "xhttp") {
    node->set("network", network)
        .options("xhttp-opts", NodeWriter().text("path", text("path")).text("host", text("host")));
  } else if (network == "kcp" || network == "mkcp") {
    // Here "type" names the disguise of the datagrams, and "path" holds the seed.
    const std::string header = text("type") == "none" ? "" : text("type");
    node->set("network", network)
        .options("mkcp-opts", NodeWriter().text("header", header).text("seed", text("path")));
  } else if (network == "mekya") {
    node->set("network", network);
  } else if (network == "grpc") {
    node->set("network", network);
    // For gRPC, "path" holds the service name.
    node->options("grpc-opts", NodeWriter().text("grpc-service-name", text("path")));
  } else if (network == "h2") {
    // One of the hosts for each connection.
    node->set("network", network)
        .options("h2-opts", NodeWriter().text("path", text("path")).list("host", text("host")));
  }
  return node->take();
}

// Reads "cipher:uuid@server:port". All four parts are required, so parseVmessLink can offer it a
// text of unknown form and take nullopt as "not this one".
std::optional<ValueMap> vmessFromPlain(std::string_view text, const LinkOptions& query) {
  const Authority authority(text);
  const auto [cipher, uuid, found] = Cut(authority.credentials, ":");
  auto node = startNode("vmess", "VMess", query.firstPresent({"remarks", "remark"}),
                        authority.server, authority.port);
  if (!node || cipher.empty() || uuid.empty()) return std::nullopt;
  return node->set("uuid", uuid)
      .set("alterId", 0)
      .integer("alterId", query.firstPresent({"alterId", "aid"}))
      .set("cipher", cipher)
      .flag("udp", query.anyFlag({"udp"}))
      .flag("tfo", query.anyFlag({"tfo"}))
      .take();
}

}  // namespace

std::optional<ValueMap> parseShadowsocksLink(std::string_view text) {
  const EncodedLink link(text);
  // Base64 has no "@", so a body without one can only be encoded as a whole.
  const bool wholeInBase64 = !Contains(link.body, '@');
  // A failed decoding leaves an empty body, hence no server, and startNode refuses it below.
  const std::string body = wholeInBase64 ? decodeBase64Text(link.body).value_or("")
                                         : std::string(TrimSuffix(link.body, "/"));
  const Authority authority(body);
  std::string credentials(authority.credentials);
  if (!wholeInBase64) {
    // Escapes are undone first, as they may hide the colon or the Base64 padding. Credentials
    // still without a colon are taken for Base64: "YWVzOnB3" becomes "aes:pw".
    credentials = percentDecodeLeniently(credentials);
    if (!Contains(credentials, ':')) credentials = decodeBase64Text(credentials).value_or("");
  }
  // The first colon parts the two, so a password may hold further ones. It may also be empty, but
  // the colon must be there.
  const auto [cipher, password, found] = Cut(credentials, ":");
  auto node = startNode("ss", "SS", link.name, authority.server, authority.port);
  if (!node || !found || cipher.empty()) return std::nullopt;
  node->set("cipher", cipher).set("password", password);
  writeShadowsocksPlugin(*node, link.query["plugin"]);
  return node->take();
}

// The decoded body is "server:port:protocol:cipher:obfs:password", then "/?" and the parameters.
// The password is Base64 once more inside it.
std::optional<ValueMap> parseShadowsocksRLink(std::string_view link) {
  const std::string body = decodeBase64Text(Cut(Cut(link, "://").after, "#").before).value_or("");
  const CutText main = Cut(body, "/?");
  // The colons of an IPv6 address in brackets separate no fields.
  const size_t serverEnd = main.before.find(':', body.starts_with('[') ? body.find(']') : 0);
  // A "[" without its "]" ends here too: the search then starts past the end and finds nothing.
  if (serverEnd == std::string::npos) return std::nullopt;
  // In "h:443:origin:aes:plain:cHc" the five fields after the server are port, protocol, cipher,
  // obfs and password, and the indexes below follow that order.
  const auto fields = Split(main.before.substr(serverEnd + 1), ":", 5);
  if (fields.size() < 5) return std::nullopt;

  const LinkOptions query = LinkOptions::fromQuery(main.after);
  // Parameter values are tried as Base64 first; one that does not decode is used as plain text.
  const auto parameter = [&query](LinkOptions::Names names) {
    const std::string value = query.firstPresent(names);
    // The query's reader took the "+" of the standard alphabet for a blank.
    return decodeBase64Text(ReplaceAll(value, " ", "+")).value_or(percentDecodeLeniently(value));
  };
  const std::string password = decodeBase64Text(fields[4]).value_or("");
  auto node = startNode("ssr", "SSR", parameter({"remarks", "remark"}),
                        main.before.substr(0, serverEnd), fields[0]);
  if (!node || password.empty()) return std::nullopt;
  return node->set("cipher", fields[2])
      .set("password", password)
      .set("protocol", fields[1].empty() ? "origin" : fields[1])
      .set("obfs", fields[3].empty() ? "plain" : fields[3])
      .text("obfs-param", parameter({"obfsparam", "obfs-param"}))
      .text("protocol-param", parameter({"protoparam", "protocol-param"}))
      .flag("udp", query.anyFlag({"udp"}))
      .take();
}

// Tries the body as Base64 of JSON, then as Base64 of the plain form, then as the plain form
// itself. Once a JSON map is found its result is final, even if it lacks a usable server, port or
// id.
std::optional<ValueMap> parseVmessLink(std::string_view link) {
  const CutText body = Cut(Cut(link, "://").after, "?");
  const LinkOptions query = LinkOptions::fromQuery(body.after);
  if (const std::optional<std::string> decoded = decodeBase64Text(body.before)) {
    if (const Result<Value> json = ParseJson(*decoded); json && json->IsMap()) {
      return vmessFromJson(*json);
    }
    if (auto node = vmessFromPlain(*decoded, query)) return node;
  }
  return vmessFromPlain(percentDecodeLeniently(body.before), query);
}

// The Base64 body holds "uuid@server:port", or the same with a word and a colon before it, as in
// "auto:uuid@server:port"; that word is dropped.
std::optional<ValueMap> parseCompactVlessLink(std::string_view text) {
  const EncodedLink link(text);
  const std::string body = decodeBase64Text(link.body).value_or("");
  const Authority authority(body);
  const CutText prefix = Cut(authority.credentials, ":");
  const std::string_view uuid = prefix.found ? prefix.after : prefix.before;
  // The "remark" parameter takes precedence over the fragment as the name, unless it is blank.
  const std::string remark(Trim(link.query["remark"]));
  auto node = startNode("vless", "VLESS", remark.empty() ? link.name : remark, authority.server,
                        authority.port);
  if (!node || uuid.empty()) return std::nullopt;
  writeVlessOptions(node->set("uuid", uuid), link.query);
  return node->take();
}

}  // namespace kestrune::app
