#include "core/wire/http/message.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::http {
namespace {

bool BreaksLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool BreaksWord(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || IsControl(c); });
}

auto Named(std::string_view name) {
  return [name](const Headers::Field& field) { return EqualsIgnoreCase(field.name, name); };
}

struct StatusRow {
  int status;
  std::string_view text;
};

// clang-format off
constexpr StatusRow kStatusTexts[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
    {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {421, "Misdirected Request"}, {426, "Upgrade Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
};
// clang-format on

}  // namespace

bool Headers::Has(std::string_view name) const { return std::any_of(begin(), end(), Named(name)); }

std::string_view Headers::Get(std::string_view name) const {
  const auto field = std::find_if(begin(), end(), Named(name));
  return field == end() ? std::string_view() : field->value;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (EqualsIgnoreCase(field.name, name)) values.push_back(field.value);
  }
  return values;
}

std::vector<std::string_view> Headers::Tokens(std::string_view name) const {
  std::vector<std::string_view> tokens;
  for (const std::string_view value : Values(name)) {
    for (const std::string_view item : Split(value, ",")) {
      if (!Trim(item).empty()) tokens.push_back(Trim(item));
    }
  }
  return tokens;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  const std::vector<std::string_view> tokens = Tokens(name);
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view item) { return EqualsIgnoreCase(item, token); });
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  const auto first = std::find_if(fields_.begin(), fields_.end(), Named(name));
  if (first == fields_.end()) return Add(std::move(name), std::move(value));
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), Named(name)), fields_.end());
}

void Headers::Remove(std::string_view name) {
  // The name may point into a field that is about to move.
  const std::string copy(name);
  std::erase_if(fields_, Named(copy));
}

Status Headers::Validate() const {
  for (const auto& [name, value] : fields_) {
    if (!IsToken(name)) return Fail("invalid header field name {}", Quote(name));
    if (BreaksLine(value)) return Fail("invalid header field value for {}", Quote(name));
  }
  return {};
}

Status RequestHead::Validate() const {
  if (!IsToken(method)) return Fail("invalid method {}", Quote(method));
  if (target.empty() || BreaksWord(target)) return Fail("invalid character in request target");
  if (BreaksWord(host)) return Fail("invalid Host header");
  return headers.Validate();
}

std::string ResponseHead::StatusLine() const {
  return fmt::format("{} {}", status, reason.empty() ? StatusText(status) : reason);
}

Status ResponseHead::Validate() const {
  if (status < 100 || status > 999 || BreaksLine(reason)) return Fail("invalid status line");
  return headers.Validate();
}

std::string_view StatusText(int status) {
  for (const StatusRow& row : kStatusTexts) {
    if (row.status == status) return row.text;
  }
  return {};
}

std::string CanonicalName(std::string_view name) {
  std::string canonical = ToLower(name);
  for (size_t i = 0; i < canonical.size(); ++i) {
    if (i == 0 || canonical[i - 1] == '-') canonical[i] = ToUpper(canonical[i]);
  }
  return canonical;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsLetterOrDigit(c) || Contains("-!#$%&'*+.^_`|~", c);
  });
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + Base64Encode(Join({user, password}, ":"));
}

std::optional<Credentials> ParseBasicAuth(std::string_view value) {
  constexpr std::string_view kScheme = "Basic ";
  if (!StartsWithIgnoreCase(value, kScheme)) return std::nullopt;
  const Result<Bytes> decoded = Base64Decode(value.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  const auto [user, password, found] = Cut(AsText(*decoded), ":");
  if (!found) return std::nullopt;
  return Credentials{std::string(user), std::string(password)};
}

}  // namespace kestrune::http
