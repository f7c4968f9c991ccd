// What a subscription's server says of its quota, in the header that comes with each download.
#include "core/Corvane/adapter/provider/subscription_info.h"
#include "core/Corvane/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  log::SetLevel(log::LogLevel::kSilent);
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const provider::SubscriptionInfo info = provider::NewSubscriptionInfo(header);
  (void)info.MarshalJSON();
  // A counter written again after the header reads the same.
  const provider::SubscriptionInfo again =
      provider::NewSubscriptionInfo(std::string(header) + fmt::format(";total={}", info.upload));
  if (again.total != info.upload) std::abort();
  return 0;
}
