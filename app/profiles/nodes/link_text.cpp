/*
 * Cuts the text of a share link into parts and decodes them. LinkParts::parse and
 * LinkOptions::fromQuery look for separators in the raw text and decode each piece afterwards, so
 * an escaped "@", ":" or "&" stays part of its value. The decoders put up with loose spelling but
 * give out only valid UTF-8. Lookups in LinkOptions differ in whether an empty value counts as
 * given, which decides when a fallback applies.
 */
#include "app/profiles/nodes/link_text.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::app {

std::string percentDecodeLeniently(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is: "50%" stays "50%", while "%41"
    // becomes "A".
    const bool escape = text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
                        HexDigitValue(text[i + 2]) >= 0;
    decoded +=
        escape ? char(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])) : text[i];
    if (escape) i += 2;
  }
  // Checked only at the end, because one character may span several escapes, as in "%C3%A9".
  return ToValidUtf8(decoded);
}

// Takes the standard and the URL alphabet, with or without padding, and skips white space. Bytes
// that are not UTF-8 count as a failure, which lets callers use this to test whether a text is
// Base64.
std::optional<std::string> decodeBase64Text(std::string_view encoded) {
  std::string standard;
  for (const char c : encoded) {
    if (!IsSpace(c)) standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  const Result<Bytes> bytes = Base64Decode(TrimRight(standard, "="), Base64::kRawStandard);
  if (!bytes || !IsValidUtf8(AsText(*bytes))) return std::nullopt;
  return std::string(AsText(*bytes));
}

std::optional<int> parsePort(std::string_view text) {
  // Text that is no number becomes 0 and fails the range check like a real "0".
  const int port = ParseInt(Trim(text)).value_or(0);
  return port >= 1 && port <= 65535 ? std::optional(port) : std::nullopt;
}

bool isTrueFlag(std::string_view text) { return text == "1" || EqualsIgnoreCase(text, "true"); }

std::string_view withoutBrackets(std::string_view host) {
  return host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
}

LinkOptions LinkOptions::fromQuery(std::string_view query) {
  const auto decode = [](std::string_view text) {
    // The "+" is replaced before the escapes are decoded, so that "%2B" still yields a plus sign.
    return percentDecodeLeniently(ReplaceAll(text, "+", " "));
  };
  LinkOptions options;
  for (const std::string_view field : Fields(query, "&")) {
    const CutText cut = Cut(field, "=");
    options.set(decode(cut.before), decode(cut.after));
  }
  return options;
}

void LinkOptions::set(std::string name, std::string value) {
  // If a name is repeated, its last value stays.
  m_values.insert_or_assign(std::move(name), std::move(value));
}

// A name with an empty value ends the search: "up=" returns "" and not the fallback.
std::string LinkOptions::firstPresent(Names names, std::string_view fallback) const {
  for (const std::string_view name : names) {
    if (const auto found = m_values.find(name); found != m_values.end()) return found->second;
  }
  return std::string(fallback);
}

std::string LinkOptions::firstNonEmpty(Names names, std::string_view fallback) const {
  for (const std::string_view name : names) {
    if (std::string value = (*this)[name]; !value.empty()) return value;
  }
  return std::string(fallback);
}

bool LinkOptions::anyFlag(Names names) const {
  return std::ranges::any_of(names, [&](auto name) { return isTrueFlag((*this)[name]); });
}

std::optional<LinkParts> LinkParts::parse(std::string_view link) {
  const CutText name = Cut(Cut(link, "://").after, "#");
  const CutText query = Cut(name.before, "?");
  const std::string_view authority = Cut(query.before, "/").before;
  const CutText user = CutLast(authority, "@");
  const std::string_view hostPort = user.found ? user.after : authority;
  // Without this test the last colon inside "[::1]" would be taken for the start of a port.
  const CutText port = hostPort.ends_with(']') ? CutText{hostPort} : CutLast(hostPort, ":");

  const std::string_view host = withoutBrackets(port.before);
  const auto isForbidden = [](char c) { return IsControl(c) || Contains(" []<>\"\\", c); };
  // An empty host passes, since Brook and compact VLESS links may have one. An IPv6 address needs
  // brackets: equal sizes mean that none were removed, so "2001:db8::1" is refused. The port's
  // range is left to startNode.
  if (std::ranges::any_of(host, isForbidden) || !std::ranges::all_of(port.after, IsDigit) ||
      (Contains(host, ':') && host.size() == port.before.size())) {
    return std::nullopt;
  }
  // Cut before decoding, so a "%3A" in the user name does not part the login.
  const CutText login = Cut(user.found ? user.before : "", ":");
  return LinkParts{
      user.found ? percentDecodeLeniently(user.before) : "",
      {percentDecodeLeniently(login.before), percentDecodeLeniently(login.after), login.found},
      ToLower(host),
      std::string(port.after),
      std::string(query.before.substr(authority.size())),
      LinkOptions::fromQuery(query.after),
      percentDecodeLeniently(name.after)};
}

}  // namespace kestrune::app
