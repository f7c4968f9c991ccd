/*
 * Turns the configuration's texts into NameServer values. Each text is first brought into URL
 * form, then ParseOne splits it by scheme into a transport, an address and the fragment's
 * settings. ParseNameServer stops at the first text that fails, applies the options and leaves out
 * repeats.
 */
#include "core/Corvane/dns/name_server.h"

#include "base/text.h"
#include "base/url.h"

namespace kestrune::dns {
namespace {

constexpr ErrorCode kErrScheme{"unsupport scheme"};

std::string InUrlForm(const std::string& text) {
  if (text == "system") return "system://";
  if (IpAddr::ParseOrNone(text).Is6()) return "udp://[" + ReplaceAll(text, "%", "%25") + "]";
  return Contains(text, "://") ? text : "udp://" + text;
}

Result<std::string> HostWithDefaultPort(const Url& url, std::string_view port) {
  Result<HostPort> split = SplitHostPort(url.host);
  if (!split && Contains(split.error().text(), "missing port in address")) {
    split = SplitHostPort(fmt::format("{}:{}", url.host, port));
  }
  const HostPort parts = TRY(split);
  return JoinHostPort(parts.host, parts.port);
}

Result<NameServer> ParseOne(const std::string& text) {
  const Url url = TRY(Url::Parse(text));
  const std::string& scheme = url.scheme;
  NameServer server{.net = scheme};
  // Of several pieces without "=", the last one becomes the proxy name.
  for (const std::string_view piece : Split(url.fragment, "&")) {
    if (const CutText parameter = Cut(piece, "="); parameter.found) {
      server.params[std::string(parameter.before)] = parameter.after;
    } else {
      server.proxy_name = piece;
    }
  }

  if (scheme == "udp" || scheme == "tcp") {
    if (scheme == "udp") server.net.clear();
    server.addr = TRY(HostWithDefaultPort(url, "53"));
  } else if (scheme == "tls" || scheme == "quic") {
    server.addr = TRY(HostWithDefaultPort(url, "853"));
  } else if (scheme == "https" || scheme == "http") {
    // The URL is rebuilt without its fragment and with the port written out. Plain HTTP also gets
    // the net "https", so from here on only the scheme in `addr` tells the two apart.
    Url plain{.scheme = scheme, .user = url.user, .raw_path = url.raw_path};
    plain.host = TRY(HostWithDefaultPort(url, scheme == "http" ? "80" : "443"));
    server.net = "https";
    server.addr = plain.ToString();
  } else if (scheme == "dhcp") {
    server.addr = Cut(text, "://").after;
    if (server.addr == "system") server.net = std::exchange(server.addr, "");
  } else if (scheme == "rcode") {
    static constexpr std::string_view kCodes[] = {"success",    "format_error",    "server_failure",
                                                  "name_error", "not_implemented", "refused"};
    if (std::find(std::begin(kCodes), std::end(kCodes), url.host) == std::end(kCodes)) {
      return Fail("unsupported RCode type: {}", url.host);
    }
    server.addr = url.host;
  } else if (scheme == "tailscale" || scheme == "ts") {
    if (url.host.empty()) return Fail("missing Tailscale proxy name");
    server.net = "tailscale";
    server.addr = url.host;
  } else if (scheme != "system") {
    return Fail(Error(kErrScheme, "unsupport scheme: " + scheme));
  }
  return server;
}

}  // namespace

Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& texts,
                                                NameServerOptions options) {
  std::vector<NameServer> servers;
  for (size_t i = 0; i < texts.size(); ++i) {
    Result<NameServer> server = ParseOne(InUrlForm(texts[i]));
    if (!server) {
      return Fail("DNS NameServer[{}] {}{}", i,
                  server.error().Is(kErrScheme) ? "" : "format error: ", server.error());
    }
    if (options.respect_rules && server->proxy_name.empty()) server->proxy_name = kRespectRules;
    server->prefer_h3 = options.prefer_h3;
    // All fields are compared, so the same address through two proxies stays as two upstreams. The
    // options are applied before this so that they count too.
    if (std::find(servers.begin(), servers.end(), *server) == servers.end()) {
      servers.push_back(std::move(*server));
    }
  }
  return servers;
}

}  // namespace kestrune::dns
