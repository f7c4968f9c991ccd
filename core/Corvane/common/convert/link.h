// What the converters of the several link forms share.
#pragma once

#include <string>
#include <unordered_map>

#include "base/url.h"
#include "base/value.h"

namespace kestrune::convert {

// The mappings of one body so far.
class ProxyList {
 public:
  // The name itself the first time, and then "name-01", "name-02" and so on.
  std::string UniqueName(const std::string& name);

  // The reference holds until the next one is added.
  Value& Add(Value proxy) { return proxies_.emplace_back(std::move(proxy)); }
  ValueList Take() { return std::move(proxies_); }

 private:
  std::unordered_map<std::string, int> repeats_;
  ValueList proxies_;
};

struct Link {
  static Result<Link> Parse(std::string_view text);

  // The first value of a query key, or "".
  std::string operator[](std::string_view key) const { return query.Get(key); }
  // The first of two keys that has a value.
  std::string Either(std::string_view key, std::string_view other) const;
  bool Flag(std::string_view key) const;

  // A mapping with the name, the type, the server and the port.
  Value NewProxy(std::string name, std::string_view type) const;

  Url url;
  Query query;
  std::string user;
  std::optional<std::string> password;
};

// One line of a body. Its converter adds mappings to the list, or fails and so passes it over.
struct Line {
  std::string_view text;
  std::string scheme;     // in lower case
  std::string_view rest;  // what follows "://"
};

Status ConvertVless(const Line& line, ProxyList& list);
Status ConvertVmess(const Line& line, ProxyList& list);

// The standard alphabet, with or without padding.
Result<std::string> DecodeStandardBase64(std::string_view text);
// Either alphabet, with or without padding.
Result<std::string> TryDecodeBase64(std::string_view text);

// A port of a link is decimal, but a proxy's port text with a leading zero reads as octal.
std::string DecimalPort(std::string_view port);

void SetUnlessEmpty(Value& mapping, std::string_view key, std::string text);
// From a list with commas.
void SetAlpn(Value& proxy, std::string_view protocols);
// Sets "network" and "ws-opts". The adapters know HTTP upgrade as
// an option of the network "ws".
void SetWebSocket(Value& proxy, std::string_view network, Value options);
inline bool IsWebSocket(std::string_view network) {
  return network == "ws" || network == "httpupgrade";
}

}  // namespace kestrune::convert
