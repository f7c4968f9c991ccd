#include "base/url.h"

#include <algorithm>

#include "base/address.h"
#include "base/encoding.h"
#include "base/text.h"

namespace kestrune {
namespace {

// Besides letters, digits and "-_.~".
constexpr std::string_view kPathCharacters = "!$&'()*+,;=:@/[]";

bool IsAllowed(char c, std::string_view others) {
  return IsLetterOrDigit(c) || Contains("-_.~!$&'()*+,;=:%", c) || Contains(others, c);
}

// Escapes what may not travel as it is, and leaves existing escapes alone.
std::string EscapeStrays(std::string_view raw, std::string_view others = "") {
  return PercentEncode(raw, fmt::format("%{}{}", kPathCharacters, others));
}

// Empty when the text does not begin with a scheme and a colon.
std::string_view LeadingScheme(std::string_view text) {
  const auto [name, rest, found] = Cut(text, ":");
  const bool valid = found && !name.empty() && IsLetter(name[0]) &&
                     std::all_of(name.begin(), name.end(),
                                 [](char c) { return IsLetterOrDigit(c) || Contains("+-.", c); });
  return valid ? name : "";
}

// The host's name, in its brackets if it has any, and the rest: nothing, or ":" and the port.
std::pair<std::string_view, std::string_view> SplitAtPort(std::string_view host) {
  size_t end = host.starts_with('[') ? host.rfind(']') + 1 : host.rfind(':');
  end = std::min(end, host.size());
  return {host.substr(0, end), host.substr(end)};
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[') && !Contains(host, ']')) return Fail("missing ']' in host");
  const auto [name, port] = SplitAtPort(host);
  if (!port.empty() && (port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), IsDigit))) {
    return Fail("invalid port after host");
  }
  std::string decoded = TRY(PercentDecode(name));
  for (const char c : decoded) {
    if ((c & 0x80) == 0 && !IsAllowed(c, "[]<>\"")) {
      return Fail("invalid character {} in host name", Quote({&c, 1}));
    }
  }
  // An escape may not bring in a port.
  if (SplitAtPort(decoded).second != SplitAtPort(name).second) return Fail("invalid host");
  return decoded.append(port);
}

Result<Url::UserInfo> ParseUserInfo(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return IsAllowed(c, "@"); })) {
    return Fail("invalid userinfo");
  }
  const auto [name, password, has_password] = Cut(text, ":");
  Url::UserInfo user;
  user.name = TRY(PercentDecode(name));
  if (has_password) user.password = TRY(PercentDecode(password));
  return user;
}

std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return {};
  const std::vector<std::string_view> segments = Split(TrimPrefix(path, "/"), "/");
  std::vector<std::string_view> kept;
  for (const std::string_view segment : segments) {
    if (segment == ".." && !kept.empty()) kept.pop_back();
    if (segment != "." && segment != "..") kept.push_back(segment);
  }
  if (segments.back() == "." || segments.back() == "..") kept.emplace_back();
  return "/" + Join(kept, "/");
}

Result<Query::Pair> ParsePair(std::string_view text) {
  const auto [key, value, found] = Cut(text, "=");
  if (Contains(key, ';')) return Fail("invalid semicolon separator in query");
  Query::Pair pair;
  pair.first = TRY(QueryUnescape(key));
  pair.second = TRY(QueryUnescape(value));
  return pair;
}

}  // namespace

Query Query::Parse(std::string_view text) {
  Query query;
  for (const std::string_view piece : Fields(text, "&")) {
    if (auto pair = ParsePair(piece)) query.pairs_.push_back(std::move(*pair));
  }
  return query;
}

Result<Query> Query::ParseStrict(std::string_view text) {
  if (Contains(text, ';')) return Fail("invalid semicolon separator in query");
  Query query;
  for (const std::string_view piece : Fields(text, "&")) {
    Pair pair = TRY(ParsePair(piece));
    query.pairs_.push_back(std::move(pair));
  }
  return query;
}

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; });
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [name, value] : pairs_) {
    if (name == key) return value;
  }
  return {};
}

std::vector<std::string> Query::Values(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : pairs_) {
    if (name == key) values.push_back(value);
  }
  return values;
}

void Query::Remove(std::string_view key) {
  std::erase_if(pairs_, [&](const Pair& pair) { return pair.first == key; });
}

std::string Query::Encode() const {
  std::vector<Pair> sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Pair& a, const Pair& b) { return a.first < b.first; });
  std::vector<std::string> pieces;
  for (const auto& [key, value] : sorted) {
    pieces.push_back(QueryEscape(key) + "=" + QueryEscape(value));
  }
  return Join(pieces, "&");
}

std::string Url::UserInfo::Escaped() const {
  constexpr std::string_view kKept = "$&+,;=";
  return PercentEncode(name, kKept) + (password ? ":" + PercentEncode(*password, kKept) : "");
}

Result<Url> Url::Parse(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), IsControl)) {
    return Fail("invalid control character in URL");
  }
  if (text.starts_with(':')) return Fail("missing protocol scheme");

  Url url;
  const CutText at_fragment = Cut(text, "#");
  url.fragment = TRY(PercentDecode(at_fragment.after));
  auto [rest, query, has_query] = Cut(at_fragment.before, "?");
  url.raw_query = query;

  url.scheme = ToLower(LeadingScheme(rest));
  if (!url.scheme.empty()) {
    rest.remove_prefix(url.scheme.size() + 1);
    if (!rest.starts_with('/')) {
      url.opaque = rest;
      return url;
    }
  } else if (Contains(Cut(rest, "/").before, ':')) {
    return Fail("first path segment in URL cannot contain colon");
  }

  if (rest.starts_with("//")) {
    const std::string_view authority = Cut(rest.substr(2), "/").before;
    rest.remove_prefix(2 + authority.size());
    const CutText at_host = CutLast(authority, "@");
    url.host = TRY(ParseHost(at_host.found ? at_host.after : authority));
    if (at_host.found) url.user = TRY(ParseUserInfo(at_host.before));
  }
  TRY(PercentDecode(rest));
  url.raw_path = rest;
  return url;
}

std::string Url::Hostname() const {
  const std::string_view name = SplitAtPort(host).first;
  return std::string(name.starts_with('[') ? TrimSuffix(name.substr(1), "]") : name);
}

std::string Url::Port() const { return std::string(TrimPrefix(SplitAtPort(host).second, ":")); }

std::string Url::HostPort() const {
  std::string port = Port();
  if (port.empty() && (scheme == "http" || scheme == "ws")) port = "80";
  if (port.empty() && (scheme == "https" || scheme == "wss")) port = "443";
  return JoinHostPort(Hostname(), port);
}

std::string Url::Path() const { return PercentDecode(raw_path).value_or(raw_path); }

void Url::SetPath(std::string_view decoded) { raw_path = PercentEncode(decoded, "$&+,/:;=@"); }

std::string Url::RequestUri() const {
  std::string uri = raw_path.starts_with('/') ? "" : "/";
  uri += EscapeStrays(raw_path);
  if (!raw_query.empty()) uri += "?" + EscapeStrays(raw_query, "?\"<>\\^`{|}");
  return uri;
}

Url Url::Resolve(const Url& reference) const {
  Url url = reference;
  if (reference.scheme.empty()) url.scheme = scheme;
  if (reference.scheme.empty() && reference.host.empty()) {
    url.user = user;
    url.host = host;
    if (reference.raw_path.empty()) {
      url.raw_path = raw_path;
      if (reference.raw_query.empty()) url.raw_query = raw_query;
    } else if (!reference.raw_path.starts_with('/')) {
      url.raw_path = raw_path.substr(0, raw_path.rfind('/') + 1) + reference.raw_path;
    }
  }
  url.raw_path = RemoveDotSegments(url.raw_path);
  return url;
}

std::string Url::ToString() const {
  std::string text = scheme.empty() ? "" : scheme + ":";
  text += opaque;
  if (user || !host.empty() || (!scheme.empty() && !raw_path.empty())) {
    text += "//";
    if (user) text += user->Escaped() + "@";
    text += ReplaceAll(host, "%", "%25");
    if (!raw_path.empty() && !raw_path.starts_with('/')) text += '/';
  }
  text += EscapeStrays(raw_path);
  if (!raw_query.empty()) text += "?" + raw_query;
  if (!fragment.empty()) text += "#" + PercentEncode(fragment, "!$&()*+,/:;=?@");
  return text;
}

}  // namespace kestrune
