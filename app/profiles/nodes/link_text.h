// The pieces of a share link. Links are written by many hands, so unlike base/url.h this reads what
// it can: raw blanks and letters in names, stray "%" signs, any Base64 alphabet.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app {

// A "%" that starts no escape stays, and bytes that are not UTF-8 become U+FFFD.
std::string percentDecodeLeniently(std::string_view text);

// The UTF-8 text that is encoded in either alphabet, with or without padding and blanks.
std::optional<std::string> decodeBase64Text(std::string_view encoded);

std::optional<int> parsePort(std::string_view text);
// "1", or "true" in any case.
bool isTrueFlag(std::string_view text);
std::string_view withoutBrackets(std::string_view host);

// Named values: a link's query, or the options of a server line. The last of a name holds.
class LinkOptions {
 public:
  using Names = std::initializer_list<std::string_view>;

  static LinkOptions fromQuery(std::string_view query);
  void set(std::string name, std::string value);

  bool has(std::string_view name) const { return m_values.contains(name); }
  // Empty when absent.
  std::string operator[](std::string_view name) const { return firstPresent({name}); }
  std::string firstPresent(Names names, std::string_view fallback = {}) const;
  std::string firstNonEmpty(Names names, std::string_view fallback = {}) const;
  bool anyFlag(Names names) const;

 private:
  std::map<std::string, std::string, std::less<>> m_values;
};

// scheme://userInfo@host:port/path?query#name, decoded.
struct LinkParts {
  // The user information parted at its first ":" before it is decoded, so that an escaped ":"
  // stays in its half. Without a ":", all of it is the user.
  struct Login {
    std::string user;
    std::string password;
    bool parted = false;
  };

  std::string userInfo;
  Login login;
  std::string host;  // in lower case, without brackets
  std::string port;  // digits, or empty
  std::string path;
  LinkOptions query;
  std::string name;

  // Nothing for a malformed host or port.
  static std::optional<LinkParts> parse(std::string_view link);
};

}  // namespace kestrune::app
