#include "core/Corvane/common/convert/converter.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/common/convert/disguise.h"
#include "core/Corvane/common/convert/link.h"

namespace kestrune::convert {
namespace {

Value& AddNamedByFragment(ProxyList& list, const Link& link, std::string_view type) {
  return list.Add(link.NewProxy(list.UniqueName(link.url.fragment), type));
}

// For the forms that look like any web address, and so count only with a server and a port.
Result<Value*> AddWithAddress(ProxyList& list, const Link& link, std::string_view type) {
  const Url& url = link.url;
  if (url.Hostname().empty() || url.Port().empty()) return Fail("no server or no port");
  const std::string name = url.fragment.empty() ? url.Hostname() + ":" + url.Port() : url.fragment;
  return &list.Add(link.NewProxy(list.UniqueName(name), type));
}

std::string WholeUserInfo(const Link& link) {
  return link.password ? link.user + ":" + *link.password : link.user;
}

void SetPlugin(Value& proxy, const std::string& text) {
  if (!Contains(text, ';')) return;
  const Link plugin{.query = Query::Parse("pluginName=" + ReplaceAll(text, ";", "&"))};
  if (Contains(plugin["pluginName"], "obfs")) {
    proxy.Set("plugin", "obfs");
    proxy.Set("plugin-opts", ValueMap{{"mode", plugin["obfs"]}, {"host", plugin["obfs-host"]}});
  } else if (Contains(plugin["pluginName"], "v2ray-plugin")) {
    proxy.Set("plugin", "v2ray-plugin");
    proxy.Set("plugin-opts", ValueMap{{"mode", plugin.Either("mode", "obfs")},
                                      {"host", plugin.Either("host", "obfs-host")},
                                      {"path", plugin["path"]},
                                      {"tls", plugin.query.Has("tls")}});
  }
}

// The old form "method:password@server:port", in which the password stands unescaped.
Result<Link> ParseWholeShadowsocks(std::string_view whole) {
  Result<Link> link = Link::Parse(fmt::format("ss://{}", whole));
  if (link && link->password) return link;
  // A "/", "?" or "#" in the password ends the authority early.
  const CutText at = CutLast(whole, "@");
  if (!at.found) return link;
  Result<Link> escaped =
      Link::Parse(fmt::format("ss://{}@{}", PercentEncode(at.before, ":"), at.after));
  return escaped && escaped->password ? escaped : link;
}

Status ConvertShadowsocks(const Line& line, ProxyList& list) {
  Link link = TRY(Link::Parse(line.text));
  const std::string name = list.UniqueName(link.url.fragment);
  if (link.url.Port().empty()) {
    const auto decode = [](std::string_view text) -> Result<Link> {
      return ParseWholeShadowsocks(TRY(TryDecodeBase64(text)));
    };
    Result<Link> whole = decode(link.url.host);
    // The standard alphabet has a "/", which ends the host early.
    const std::string_view text = line.rest.substr(0, line.rest.find_first_of("?#"));
    if (text.size() > link.url.host.size()) {
      Result<Link> longer = decode(PercentDecode(text).value_or(std::string(text)));
      if (longer && longer->password && !longer->url.Port().empty()) whole = std::move(longer);
    }
    link = TRY(std::move(whole));
  }
  if (!link.password) {
    const std::string credentials = TRY(TryDecodeBase64(link.user));
    const auto [method, password, found] = Cut(credentials, ":");
    if (!found) return Fail("no password");
    link.user = method;
    link.password = password;
  }

  Value& proxy = list.Add(link.NewProxy(name, "ss"));
  proxy.Set("cipher", link.user);
  proxy.Set("password", *link.password);
  proxy.Set("udp", true);
  if (link["udp-over-tcp"] == "true" || link["uot"] == "1") proxy.Set("udp-over-tcp", true);
  SetPlugin(proxy, link["plugin"]);
  return {};
}

Status ConvertShadowsocksR(const Line& line, ProxyList& list) {
  const std::string text = TRY(TryDecodeBase64(line.rest));
  const auto [main, parameters, found] = Cut(text, "/?");
  const std::vector<std::string_view> fields = Split(main, ":");
  if (!found || fields.size() != 6) return Fail("malformed link");
  // The values are Base64, in which a plus sign is no space.
  const Query query = TRY(Query::ParseStrict(ReplaceAll(parameters, "+", "%2B")));
  const auto decode = [](std::string_view value) { return TryDecodeBase64(value).value_or(""); };

  Value& proxy = list.Add(ValueMap{{"name", list.UniqueName(decode(query.Get("remarks")))},
                                   {"type", "ssr"},
                                   {"server", fields[0]},
                                   {"port", DecimalPort(fields[1])},
                                   {"protocol", fields[2]},
                                   {"cipher", fields[3]},
                                   {"obfs", fields[4]},
                                   {"password", decode(fields[5])},
                                   {"udp", true}});
  SetUnlessEmpty(proxy, "obfs-param", decode(query.Get("obfsparam")));
  SetUnlessEmpty(proxy, "protocol-param", decode(query.Get("protoparam")));
  return {};
}

Status ConvertTuic(const Line& line, ProxyList& list) {
  const Link link = TRY(Link::Parse(line.text));
  Value& proxy = AddNamedByFragment(list, link, "tuic");
  proxy.Set("udp", true);
  proxy.Set(link.password ? "uuid" : "token", link.user);
  if (link.password) proxy.Set("password", *link.password);
  SetUnlessEmpty(proxy, "congestion-controller", link["congestion_control"]);
  SetAlpn(proxy, link["alpn"]);
  SetUnlessEmpty(proxy, "sni", link["sni"]);
  SetUnlessEmpty(proxy, "udp-relay-mode", link["udp_relay_mode"]);
  if (link["disable_sni"] == "1") proxy.Set("disable-sni", true);
  return {};
}

// Some clients write a login's Base64 into the link as it is, where a "/" of it would end the
// authority: that "/" is escaped when all that precedes the link's last "@" is the Base64 of a
// login.
std::string EscapeRawBase64Login(std::string_view text) {
  const CutText scheme = Cut(text, "://");
  const std::string_view rest = scheme.after;
  const CutText user = CutLast(rest.substr(0, rest.find_first_of("?#")), "@");
  if (!user.found || !Contains(user.before, '/')) return std::string(text);
  const Result<std::string> login = DecodeStandardBase64(user.before);
  if (!login || !IsValidUtf8(*login) || !Contains(*login, ':')) return std::string(text);
  return fmt::format("{}://{}@{}", scheme.before, ReplaceAll(user.before, "/", "%2F"),
                     rest.substr(user.before.size() + 1));
}

Status ConvertHttpOrSocks(const Line& line, ProxyList& list) {
  Link link = TRY(Link::Parse(EscapeRawBase64Login(line.text)));
  // A short name such as "user" is valid Base64 too, but not that of a text.
  const Result<std::string> decoded = DecodeStandardBase64(link.user);
  if (!link.password && decoded && IsValidUtf8(*decoded)) {
    const CutText credentials = Cut(*decoded, ":");
    link.user = credentials.before;
    link.password = credentials.after;
  }
  Value& proxy =
      *TRY(AddWithAddress(list, link, line.scheme.starts_with("http") ? "http" : "socks5"));
  proxy.Set("username", link.user);
  proxy.Set("password", link.password.value_or(""));
  proxy.Set("skip-cert-verify", false);
  if (line.scheme == "https") proxy.Set("tls", true);
  return {};
}

Status ConvertTrojan(const Line& line, ProxyList& list) {
  const Link link = TRY(Link::Parse(line.text));
  Value& proxy = AddNamedByFragment(list, link, "trojan");
  proxy.Set("password", WholeUserInfo(link));
  proxy.Set("udp", true);
  proxy.Set("skip-cert-verify", link.Flag("allowInsecure"));
  SetUnlessEmpty(proxy, "sni", link["sni"]);
  SetAlpn(proxy, link["alpn"]);
  const std::string network = ToLower(link["type"]);
  SetUnlessEmpty(proxy, "network", network);
  if (IsWebSocket(network)) {
    SetWebSocket(
        proxy, network,
        ValueMap{{"path", link["path"]},
                 {"headers", ValueMap{{"User-Agent", UserAgentFor(link.url.ToString())}}}});
  } else if (network == "grpc") {
    proxy.Set("grpc-opts", ValueMap{{"grpc-service-name", link["serviceName"]}});
  }
  proxy.Set("client-fingerprint", link["fp"].empty() ? "chrome" : link["fp"]);
  SetUnlessEmpty(proxy, "fingerprint", link["pcs"]);
  return {};
}

Status ConvertAnyTls(const Line& line, ProxyList& list) {
  const Link link = TRY(Link::Parse(line.text));
  Value& proxy = *TRY(AddWithAddress(list, link, "anytls"));
  proxy.Set("username", link.user);
  proxy.Set("password", link.password.value_or(link.user));
  proxy.Set("sni", link["sni"]);
  proxy.Set("fingerprint", link["hpkp"]);
  proxy.Set("skip-cert-verify", link["insecure"] == "1");
  proxy.Set("udp", true);
  return {};
}

Status ConvertMieru(const Line& line, ProxyList& list) {
  // Each port gets a copy of the link's other values, so a long link must not have many.
  constexpr size_t kMaxCopiedBytes = 1 << 20;
  const Link link = TRY(Link::Parse(line.text));
  const std::string server = link.url.Hostname();
  const std::vector<std::string> ports = link.query.Values("port");
  const std::vector<std::string> protocols = link.query.Values("protocol");
  if (server.empty() || ports.size() != protocols.size() ||
      ports.size() * line.text.size() > kMaxCopiedBytes) {
    return Fail("malformed link");
  }
  std::string base = link.url.fragment.empty() ? link["profile"] : link.url.fragment;
  if (base.empty()) base = server;

  for (size_t i = 0; i < ports.size(); ++i) {
    Value proxy =
        ValueMap{{"name", list.UniqueName(fmt::format("{}:{}/{}", base, ports[i], protocols[i]))},
                 {"type", "mieru"},
                 {"server", server},
                 {"transport", protocols[i]},
                 {"udp", true},
                 {"username", link.user},
                 {"password", link.password.value_or("")}};
    if (Contains(ports[i], '-')) {
      proxy.Set("port-range", ports[i]);
    } else if (const Result<int64_t> port = ParseInt<int64_t>(ports[i])) {
      proxy.Set("port", *port);
    } else {
      continue;
    }
    for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"}) {
      SetUnlessEmpty(proxy, key, link[key]);
    }
    list.Add(std::move(proxy));
  }
  return {};
}

Status ConvertHysteria(const Line& line, ProxyList& list) {
  const Link link = TRY(Link::Parse(line.text));
  Value& proxy = AddNamedByFragment(list, link, "hysteria");
  proxy.Set("sni", link["peer"]);
  // The key of the obfuscation; "obfs" itself may only name its kind.
  proxy.Set("obfs", link.Either("obfsParam", "obfs"));
  proxy.Set("auth_str", link["auth"]);
  proxy.Set("protocol", link["protocol"]);
  proxy.Set("up", link.Either("up", "upmbps"));
  proxy.Set("down", link.Either("down", "downmbps"));
  proxy.Set("skip-cert-verify", link.Flag("insecure"));
  SetAlpn(proxy, link["alpn"]);
  return {};
}

struct PortList {
  std::string link;  // with the first port alone, as a URL must have it
  std::string ports;
};

PortList SplitHysteria2Ports(const Line& line) {
  const std::string_view authority = line.rest.substr(0, line.rest.find_first_of("/?#"));
  const std::string_view address = authority.substr(authority.rfind('@') + 1);
  const std::string_view ports = CutLast(address, ":").after;
  const size_t first_end = ports.find_first_of(",-");
  if (Contains(address, ']') || first_end == std::string_view::npos || first_end == 0) {
    return {std::string(line.text), {}};
  }
  const size_t start = ports.data() - line.text.data();
  return {std::string(line.text).erase(start + first_end, ports.size() - first_end),
          std::string(ports)};
}

Value RealmOptions(const Link& link) {
  Value options = ValueMap{{"enable", true}, {"server-url", "https://" + link.url.host}};
  SetUnlessEmpty(options, "token", WholeUserInfo(link));
  SetUnlessEmpty(options, "realm-id", std::string(TrimPrefix(link.url.Path(), "/")));
  if (link.query.Has("stun")) options.Set("stun-servers", link.query.Values("stun"));
  return options;
}

Status ConvertHysteria2(const Line& line, ProxyList& list) {
  const PortList split = SplitHysteria2Ports(line);
  const Link link = TRY(Link::Parse(split.link));
  Value& proxy = AddNamedByFragment(list, link, "hysteria2");
  if (link.url.Port().empty()) proxy.Set("port", "443");
  SetUnlessEmpty(proxy, "ports", split.ports);
  for (const char* key : {"obfs", "obfs-password", "sni", "down", "up"}) proxy.Set(key, link[key]);
  proxy.Set("fingerprint", link["pinSHA256"]);
  proxy.Set("skip-cert-verify", link.Flag("insecure"));
  SetAlpn(proxy, link["alpn"]);
  const bool realm = line.scheme.ends_with("+realm");
  if (realm) proxy.Set("realm-opts", RealmOptions(link));
  SetUnlessEmpty(proxy, "password", realm ? link["auth"] : WholeUserInfo(link));
  return {};
}

constexpr std::pair<std::string_view, Status (*)(const Line&, ProxyList&)> kConverters[] = {
    {"ss", ConvertShadowsocks},      {"ssr", ConvertShadowsocksR},
    {"tuic", ConvertTuic},           {"http", ConvertHttpOrSocks},
    {"https", ConvertHttpOrSocks},   {"socks", ConvertHttpOrSocks},
    {"socks5", ConvertHttpOrSocks},  {"socks5h", ConvertHttpOrSocks},
    {"trojan", ConvertTrojan},       {"anytls", ConvertAnyTls},
    {"mierus", ConvertMieru},        {"hysteria", ConvertHysteria},
    {"hy2", ConvertHysteria2},       {"hysteria2", ConvertHysteria2},
    {"hy2+realm", ConvertHysteria2}, {"hysteria2+realm", ConvertHysteria2},
    {"vless", ConvertVless},         {"vmess", ConvertVmess},
};

}  // namespace

Result<ValueList> ConvertsV2Ray(std::string_view body) {
  const Result<std::string> decoded = DecodeStandardBase64(body);
  ProxyList list;
  for (std::string_view text : Split(decoded ? *decoded : body, "\n")) {
    text = TrimRight(text, " \r");
    const CutText cut = Cut(text, "://");
    const Line line{text, ToLower(cut.before), cut.after};
    for (const auto& [scheme, convert] : kConverters) {
      if (cut.found && scheme == line.scheme) (void)convert(line, list);
    }
  }
  ValueList proxies = list.Take();
  if (proxies.empty()) return Fail("convert v2ray subscribe error: format invalid");
  return proxies;
}

}  // namespace kestrune::convert
