#include "core/Corvane/adapter/provider/override/budget.h"

namespace kestrune::provider::expr {
namespace {

constexpr int kMaxDepth = 64;

}  // namespace

Extent Measure(const Value& value) {
  Extent extent{sizeof(Value) + value.AsString().size(), 1};
  const auto add = [&extent](const Value& member, size_t key_size) {
    const Extent inner = Measure(member);
    extent.bytes += inner.bytes + key_size;
    extent.depth = std::max(extent.depth, inner.depth + 1);
  };
  for (const Value& item : value.AsList()) add(item, 0);
  for (const auto& [key, member] : value.AsMap()) add(member, sizeof key + key.size());
  return extent;
}

Status Budget::Afford(uint64_t count, size_t size) const {
  if (size != 0 && count > left_ / size) return Fail("expression needs too much memory or time");
  return {};
}

Status Budget::Spend(uint64_t count, size_t size) {
  TRY(Afford(count, size));
  left_ -= count * size;
  return {};
}

Status Budget::Spend(const Value& value) {
  const Extent extent = Measure(value);
  if (extent.depth > kMaxDepth) return Fail("value is nested too deeply");
  return Spend(1, extent.bytes);
}

}  // namespace kestrune::provider::expr
