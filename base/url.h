// URLs and share links:  scheme "://" [user ":" password "@"] host [":" port] path "?" query "#"
// fragment. Blanks and bytes outside ASCII may stand unescaped in the path, query and fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kestrune {

// The decoded pairs of a query, in their order. A key may come several times.
class Query {
 public:
  using Pair = std::pair<std::string, std::string>;

  // Leaves out pairs that hold a bad escape, or a ";" in their key.
  static Query Parse(std::string_view text);
  // Fails on a bad escape and on any ";".
  static Result<Query> ParseStrict(std::string_view text);

  bool Has(std::string_view key) const;
  // The first value, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  const std::vector<Pair>& pairs() const { return pairs_; }

  void Remove(std::string_view key);

  // Sorted by key.
  std::string Encode() const;

 private:
  std::vector<Pair> pairs_;
};

struct Url {
  struct UserInfo {
    std::string name;
    std::optional<std::string> password;

    std::string Escaped() const;
  };

  std::string scheme;  // lower case
  std::string opaque;  // what follows "scheme:" when no "/" does, as in "mailto:a@example.com"
  std::optional<UserInfo> user;
  std::string host;  // as written, with its port and the brackets of an IPv6 address
  std::string raw_path;
  std::string raw_query;
  std::string fragment;  // decoded

  // Also takes a reference without a scheme. The error does not repeat the text, which may hold a
  // password.
  static Result<Url> Parse(std::string_view text);

  // The host without port and brackets.
  std::string Hostname() const;
  // The port's digits, or "".
  std::string Port() const;
  // "host:port", where the port defaults to that of http, https, ws or wss.
  std::string HostPort() const;

  std::string Path() const;
  void SetPath(std::string_view decoded);
  Query ParseQuery() const { return Query::Parse(raw_query); }
  // The escaped path, or "/", and the query: what a request line carries.
  std::string RequestUri() const;

  // The URL that `reference`, such as a redirect's location, means from here (RFC 3986 5.2).
  Url Resolve(const Url& reference) const;

  std::string ToString() const;
};

}  // namespace kestrune
