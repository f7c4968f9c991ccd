// The rule lines of a subscription are parsed while the app looks for their final target.
#include "app/models/rule_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::app;
  const auto rule = parseRule(QString::fromUtf8(reinterpret_cast<const char*>(data), size));
  if (rule) ruleText(*rule);
  return 0;
}
