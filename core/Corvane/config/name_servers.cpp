#include "core/Corvane/config/name_servers.h"

#include "base/text.h"
#include "base/url.h"
#include "core/Corvane/common/string_slice.h"
#include "core/Corvane/component/trie/domain_trie.h"
#include "core/Corvane/config/matchers.h"

namespace kestrune::config {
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

Result<dns::NameServer> ParseOne(const std::string& text) {
  const Url url = TRY(Url::Parse(text));
  const std::string& scheme = url.scheme;
  dns::NameServer server{.net = scheme};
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

Result<std::vector<dns::NameServer>> ParseNameServer(const Texts& texts,
                                                     NameServerOptions options) {
  std::vector<dns::NameServer> servers;
  for (size_t i = 0; i < texts.size(); ++i) {
    Result<dns::NameServer> server = ParseOne(InUrlForm(texts[i]));
    if (!server) {
      return Fail("DNS NameServer[{}] {}{}", i,
                  server.error().Is(kErrScheme) ? "" : "format error: ", server.error());
    }
    if (options.respect_rules && server->proxy_name.empty())
      server->proxy_name = dns::kRespectRules;
    server->prefer_h3 = options.prefer_h3;
    if (std::find(servers.begin(), servers.end(), *server) == servers.end()) {
      servers.push_back(std::move(*server));
    }
  }
  return servers;
}

Result<std::vector<dns::Policy>> ParseNameServerPolicy(const ValueMap& mapping,
                                                       const RuleProviderMap& providers,
                                                       NameServerOptions options) {
  std::vector<dns::Policy> policies;
  for (const auto& [key, value] : mapping) {
    const Texts texts = TRY(ToStringSlice(value));
    const auto servers = TRY(ParseNameServer(texts, options));
    // A key that begins with a kind of list names nothing but lists of that kind.
    const bool lists =
        StartsWithIgnoreCase(key, "geosite:") || StartsWithIgnoreCase(key, "rule-set:");
    for (const std::string_view entry : Split(key, ",", lists ? 1 : SIZE_MAX)) {
      const auto matchers = TRY(ParseDomainLists(entry, providers));
      for (const DomainMatcherPtr& matcher : matchers) {
        policies.push_back({.matcher = matcher, .name_servers = servers});
      }
      if (!matchers.empty()) continue;
      if (!trie::IsValidDomain(entry)) return Fail("DNS ResoverRule invalid domain: {}", entry);
      policies.push_back({.domain = std::string(entry), .name_servers = servers});
    }
  }
  return policies;
}

std::string UpstreamHost(const dns::NameServer& server) {
  if (server.net == "https") return Url::Parse(server.addr).value_or(Url()).Hostname();
  return SplitHostPort(server.addr).value_or(HostPort()).host;
}

bool IsIpBased(const dns::NameServer& server) {
  return server.net == "system" || IpAddr::ParseOrNone(UpstreamHost(server)).IsValid();
}

}  // namespace kestrune::config
