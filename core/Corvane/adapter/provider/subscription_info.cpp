#include "core/Corvane/adapter/provider/subscription_info.h"

#include "base/text.h"
#include "core/Corvane/log/log.h"

namespace kestrune::provider {
namespace {

// Some servers write their counters with a fraction or an exponent.
Result<int64_t> ParseValue(std::string_view text) {
  if (const Result<int64_t> whole = ParseInt<int64_t>(text)) return whole;
  if (const Result<double> number = ParseDouble(text)) return Value(*number).AsInt();
  return Fail("failed to parse value '{}'", text);
}

}  // namespace

Value SubscriptionInfo::MarshalJSON() const {
  return ValueMap{{"Upload", upload}, {"Download", download}, {"Total", total}, {"Expire", expire}};
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  SubscriptionInfo info;
  const std::string text = ReplaceAll(ToLower(header), " ", "");
  for (const std::string_view piece : Split(text, ";")) {
    const CutText pair = Cut(piece, "=");
    if (!pair.found) continue;
    const Result<int64_t> value = ParseValue(pair.after);
    if (!value) {
      log::Warnln("[Provider] get subscription-userinfo: {}", value.error());
      continue;
    }
    if (pair.before == "upload") info.upload = *value;
    if (pair.before == "download") info.download = *value;
    if (pair.before == "total") info.total = *value;
    if (pair.before == "expire") info.expire = *value;
  }
  return info;
}

}  // namespace kestrune::provider
