// One pattern of a site list. It is immutable, and compares names byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "base/result.h"

namespace kestrune::strmatcher {

enum class Type : uint8_t {
  kFull,     // the name itself
  kKeyword,  // any name that contains it
  kDomain,   // the name and its subdomains
  kRegexp,   // any name in which the linear-time expression is found
};

// Whether `name` is `domain` or lies under it.
inline bool IsWithinDomain(std::string_view name, std::string_view domain) {
  return name.ends_with(domain) &&
         (name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.');
}

class Matcher {
 public:
  static Result<Matcher> New(Type type, std::string_view pattern);

  bool Match(std::string_view name) const;
  // Such as "domain:example.com".
  std::string ToString() const;

 private:
  Matcher(Type type, std::string_view pattern) : type_(type), pattern_(pattern) {}

  Type type_;
  std::string pattern_;
  std::optional<Regex> regex_;
};

}  // namespace kestrune::strmatcher
