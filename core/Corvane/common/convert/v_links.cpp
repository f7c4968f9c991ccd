// VLESS and VMess links: the URL form that both have, and VMess's JSON form.
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "core/Corvane/common/convert/disguise.h"
#include "core/Corvane/common/convert/link.h"
#include "core/Corvane/common/convert/xhttp_extra.h"
#include "core/Corvane/log/log.h"

namespace kestrune::convert {
namespace {

std::string OrRoot(const std::string& path) { return path.empty() ? "/" : path; }

// A link lists the hosts of HTTP/2 and of the HTTP disguise with commas between them, of which
// each connection takes one.
Value H2Options(const std::string& path, const std::string& hosts) {
  Value options = ValueMap{{"path", OrRoot(path)}};
  for (const std::string_view host : Fields(hosts, ",")) options.Slot("host").Append(host);
  return options;
}

Value HttpOptions(const std::string& path, const std::string& hosts) {
  Value options = ValueMap{{"headers", ValueMap()}};
  options.Slot("path").Append(OrRoot(path));
  for (const std::string_view host : Fields(hosts, ",")) {
    options.Slot("headers").Slot("Host").Append(host);
  }
  return options;
}

void SetEarlyData(Value& options, std::string_view network, int64_t size) {
  if (network == "ws") {
    options.Set("max-early-data", size);
    options.Set("early-data-header-name", "Sec-WebSocket-Protocol");
  } else {
    options.Set("v2ray-http-upgrade-fast-open", true);
  }
}

void SetSecurity(Value& proxy, const Link& link) {
  const std::string security = ToLower(link["security"]);
  if (security.ends_with("tls") || security == "reality") {
    proxy.Set("tls", true);
    proxy.Set("client-fingerprint", link["fp"].empty() ? "chrome" : link["fp"]);
    SetAlpn(proxy, link["alpn"]);
    SetUnlessEmpty(proxy, "fingerprint", link["pcs"]);
  }
  SetUnlessEmpty(proxy, "servername", link["sni"]);
  if (!link["pbk"].empty()) {
    proxy.Set("reality-opts", ValueMap{{"public-key", link["pbk"]}, {"short-id", link["sid"]}});
  }
}

Status SetTransport(Value& proxy, const Link& link) {
  std::string network = link["type"].empty() ? "tcp" : ToLower(link["type"]);
  if (network == "http") network = "h2";
  if (network == "tcp" && EqualsIgnoreCase(link["headerType"], "http")) network = "http";
  proxy.Set("network", network);

  if (network == "h2") {
    proxy.Set("h2-opts", H2Options(link["path"], link["host"]));
  } else if (network == "http") {
    SetUnlessEmpty(proxy.Set("http-opts", HttpOptions(link["path"], link["host"])), "method",
                   link["method"]);
  } else if (network == "grpc") {
    proxy.Set("grpc-opts", ValueMap{{"grpc-service-name", link["serviceName"]}});
  } else if (network == "xhttp") {
    Value& options = proxy.Set("xhttp-opts", ValueMap());
    for (const char* key : {"path", "host", "mode"}) SetUnlessEmpty(options, key, link[key]);
    ParseXHTTPExtra(ParseJson(link["extra"]).value_or(Value()), options);
  } else if (IsWebSocket(network)) {
    Value options = ValueMap{{"path", link["path"]},
                             {"headers", ValueMap{{"User-Agent", UserAgentFor(link.url.ToString())},
                                                  {"Host", link["host"]}}}};
    if (!link["ed"].empty()) {
      SetEarlyData(options, network,
                   TRY(ParseInt<int64_t>(link["ed"]), "bad WebSocket max early data size"));
    }
    SetUnlessEmpty(options, "early-data-header-name", link["eh"]);
    SetWebSocket(proxy, network, std::move(options));
  }
  return {};
}

Result<Value> HandleVShareLink(ProxyList& list, const Link& link, std::string_view scheme) {
  Value proxy = link.NewProxy(list.UniqueName(link.url.fragment), scheme);
  if (link.url.Hostname().empty()) return Fail("the link's host name is empty");
  if (link.url.Port().empty()) return Fail("the link's port is empty");
  proxy.Set("uuid", link.user);
  proxy.Set("udp", true);
  SetSecurity(proxy, link);
  const std::string encoding = link["packetEncoding"];
  if (encoding != "none") proxy.Set(encoding == "packet" ? "packet-addr" : "xudp", true);
  TRY(SetTransport(proxy, link));
  return proxy;
}

// The user id and the REALITY key are what a client logs in with.
std::string WithoutSecrets(std::string_view line) {
  static const Regex& secrets = *new Regex(Regex::MustCompile("(://)[^/?#]*@|([?&]pbk=)[^&#]*"));
  return secrets.ReplaceAll(ToValidUtf8(line), "$1$2");
}

Result<Value*> AddUrlForm(ProxyList& list, const Line& line, const Link& link) {
  Result<Value> proxy = HandleVShareLink(list, link, line.scheme);
  if (proxy) return &list.Add(std::move(*proxy));
  log::Warnln("error:{} line:{}", proxy.error(), WithoutSecrets(line.text));
  return Fail(proxy.error());
}

// Some services put more text behind the object.
std::string_view FirstObject(std::string_view json) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < json.size(); ++i) {
    if (quoted && json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && json[i] == '{') {
      ++depth;
    } else if (!quoted && json[i] == '}' && --depth == 0) {
      return json.substr(0, i + 1);
    }
  }
  return json;
}

Value Copied(const Value& field) { return field.IsNumber() ? Value(field.AsDouble()) : field; }

// In this form the early-data settings ride in the path's query.
Value JsonWebSocketOptions(std::string_view network, const std::string& path,
                           const std::string& host) {
  Value options = ValueMap{{"path", OrRoot(path)}, {"headers", ValueMap()}};
  SetUnlessEmpty(options.Slot("headers"), "Host", host);
  Result<Link> link = Link::Parse(path);
  if (!link) return options;
  if (const Result<int64_t> size = ParseInt<int64_t>((*link)["ed"])) {
    SetEarlyData(options, network, *size);
    link->query.Remove("ed");
    link->url.raw_query = link->query.Encode();
    options.Set("path", link->url.ToString());
  }
  SetUnlessEmpty(options, "early-data-header-name", (*link)["eh"]);
  return options;
}

void SetJsonTransport(Value& proxy, const Value& fields) {
  std::string network = ToLower(fields["net"].AsString());
  if (network == "http") network = "h2";
  if (fields["type"].AsString() == "http") network = "http";
  proxy.Set("network", network);

  const std::string& path = fields["path"].AsString();
  const std::string& host = fields["host"].AsString();
  if (network == "h2") proxy.Set("h2-opts", H2Options(path, host));
  if (network == "http") proxy.Set("http-opts", HttpOptions(path, host));
  if (network == "grpc")
    proxy.Set("grpc-opts", ValueMap{{"grpc-service-name", Copied(fields["path"])}});
  if (IsWebSocket(network)) SetWebSocket(proxy, network, JsonWebSocketOptions(network, path, host));
  // Here "type" names mKCP's disguise of its datagrams, or XHTTP's mode, and "path" holds mKCP's
  // seed.
  const std::string& type = fields["type"].AsString();
  if (network == "kcp" || network == "mkcp") {
    Value& options = proxy.Set("mkcp-opts", ValueMap());
    if (type != "none") SetUnlessEmpty(options, "header", type);
    SetUnlessEmpty(options, "seed", path);
  }
  if (network == "xhttp") {
    Value& options = proxy.Set("xhttp-opts", ValueMap());
    SetUnlessEmpty(options, "path", path);
    SetUnlessEmpty(options, "host", host);
    if (type == "auto" || type == "packet-up" || type == "stream-up" || type == "stream-one") {
      options.Set("mode", type);
    }
  }
}

Status ConvertVmessJson(std::string_view json, ProxyList& list) {
  const Value fields = TRY(ParseJson(FirstObject(json)));
  if (!fields["ps"].IsString()) return Fail("no name");
  const Value& given_port = fields["port"];
  Value port = given_port.IsString() ? DecimalPort(given_port.AsString()) : Copied(given_port);
  Value& proxy =
      list.Add(ValueMap{{"name", list.UniqueName(fields["ps"].AsString())},
                        {"type", "vmess"},
                        {"server", Copied(fields["add"])},
                        {"port", std::move(port)},
                        {"uuid", Copied(fields["id"])},
                        {"alterId", fields.Contains("aid") ? Copied(fields["aid"]) : Value(0)},
                        {"udp", true},
                        {"xudp", true},
                        {"tls", ToLower(fields["tls"].AsString()).ends_with("tls")},
                        {"skip-cert-verify", false},
                        {"cipher", "auto"}});
  SetUnlessEmpty(proxy, "cipher", fields["scy"].AsString());
  SetUnlessEmpty(proxy, "servername", fields["sni"].AsString());
  if (fields["tls"].IsString()) SetAlpn(proxy, fields["alpn"].AsString());
  if (fields["net"].IsString()) SetJsonTransport(proxy, fields);
  return {};
}

}  // namespace

Status ConvertVless(const Line& line, ProxyList& list) {
  Link link = TRY(Link::Parse(line.text));
  link.url.host = DecodeStandardBase64(link.url.host).value_or(link.url.host);
  Value& proxy = *TRY(AddUrlForm(list, line, link));
  SetUnlessEmpty(proxy, "flow", ToLower(link["flow"]));
  SetUnlessEmpty(proxy, "encryption", link["encryption"]);
  return {};
}

Status ConvertVmess(const Line& line, ProxyList& list) {
  if (const Result<std::string> json = DecodeStandardBase64(line.rest))
    return ConvertVmessJson(*json, list);
  const Link link = TRY(Link::Parse(line.text));
  Value& proxy = *TRY(AddUrlForm(list, line, link));
  proxy.Set("alterId", 0);
  proxy.Set("cipher", "auto");
  SetUnlessEmpty(proxy, "cipher", link["encryption"]);
  return {};
}

}  // namespace kestrune::convert
