// The heads of HTTP requests and responses, the same for every version of the protocol.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::http {

// No head or trailer block that we read may be larger.
inline constexpr size_t kMaxHeadSize = 256 << 10;

// Fields in their order, with names as they were written and compared without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  bool Has(std::string_view name) const;
  // The first value, or "". It is valid until the next change.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // The items of all the field's comma-separated lists, trimmed.
  std::vector<std::string_view> Tokens(std::string_view name) const;
  bool HasToken(std::string_view name, std::string_view token) const;

  void Add(std::string name, std::string value);
  // Replaces every field of the name.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  // Fails on a name that is no token, and on CR, LF or NUL in a value. Every writer calls it.
  Status Validate() const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

enum class Version { kHttp10, kHttp11, kHttp2 };

struct RequestHead {
  std::string method = "GET";
  // As on the wire: "/path?query", a whole URL for a proxy, or "host:port" for CONNECT.
  std::string target = "/";
  // The Host field or :authority, which is not repeated in `headers`.
  std::string host;
  // Only HTTP/2 carries it.
  std::string scheme = "https";
  Version version = Version::kHttp11;
  Headers headers;

  // Fails on anything that could end a line or a word of the head early.
  Status Validate() const;
};

struct ResponseHead {
  int status = 200;
  // Empty stands for the status's usual text.
  std::string reason;
  Version version = Version::kHttp11;
  Headers headers;

  // Such as "404 Not Found".
  std::string StatusLine() const;
  Status Validate() const;
};

// "Not Found" for 404; "" for a status that has no usual text.
std::string_view StatusText(int status);
// "user-agent" becomes "User-Agent".
std::string CanonicalName(std::string_view name);
bool IsToken(std::string_view text);

struct Credentials {
  std::string user;
  std::string password;
};
// The value of an Authorization or Proxy-Authorization field, and back.
std::string BasicAuth(std::string_view user, std::string_view password);
std::optional<Credentials> ParseBasicAuth(std::string_view value);

}  // namespace kestrune::http
