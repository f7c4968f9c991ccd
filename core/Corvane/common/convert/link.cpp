#include "core/Corvane/common/convert/link.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::convert {
namespace {

Result<std::string> DecodeFirst(std::string_view text, std::initializer_list<Base64> forms) {
  for (const Base64 form : forms) {
    if (const Result<Bytes> bytes = Base64Decode(text, form)) return std::string(AsText(*bytes));
  }
  return Fail("invalid base64-encoded string");
}

}  // namespace

std::string ProxyList::UniqueName(const std::string& name) {
  std::string unique = name;
  while (!repeats_.emplace(unique, 0).second)
    unique = fmt::format("{}-{:02}", name, ++repeats_[name]);
  return unique;
}

Result<Link> Link::Parse(std::string_view text) {
  Link link;
  link.url = TRY(Url::Parse(text));
  link.query = link.url.ParseQuery();
  if (link.url.user) {
    link.user = link.url.user->name;
    link.password = link.url.user->password;
  }
  return link;
}

std::string Link::Either(std::string_view key, std::string_view other) const {
  const std::string value = query.Get(key);
  return value.empty() ? query.Get(other) : value;
}

bool Link::Flag(std::string_view key) const { return ParseBool(query.Get(key)).value_or(false); }

Value Link::NewProxy(std::string name, std::string_view type) const {
  return ValueMap{{"name", std::move(name)},
                  {"type", type},
                  {"server", url.Hostname()},
                  {"port", DecimalPort(url.Port())}};
}

std::string DecimalPort(std::string_view port) {
  if (port.empty() || !std::all_of(port.begin(), port.end(), IsDigit)) return std::string(port);
  const std::string_view digits = TrimLeft(port, "0");
  return std::string(digits.empty() ? "0" : digits);
}

Result<std::string> DecodeStandardBase64(std::string_view text) {
  return DecodeFirst(text, {Base64::kRawStandard, Base64::kStandard});
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  return DecodeFirst(text,
                     {Base64::kRawStandard, Base64::kStandard, Base64::kRawUrl, Base64::kUrl});
}

void SetUnlessEmpty(Value& mapping, std::string_view key, std::string text) {
  if (!text.empty()) mapping.Set(key, std::move(text));
}

void SetAlpn(Value& proxy, std::string_view protocols) {
  if (!protocols.empty()) proxy.Set("alpn", ToStrings(Split(protocols, ",")));
}

void SetWebSocket(Value& proxy, std::string_view network, Value options) {
  if (network == "httpupgrade") options.Set("v2ray-http-upgrade", true);
  proxy.Set("network", "ws");
  proxy.Set("ws-opts", std::move(options));
}

}  // namespace kestrune::convert
