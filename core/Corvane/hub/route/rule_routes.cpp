/*
 * Lists the routing rules and switches single ones on or off. A rule is known to clients by its
 * position in the list: GetRules gives it as "index", and DisableRules takes it as a key. Only
 * rules held in a RuleWrapper can be switched and carry counts; others are listed without "extra"
 * and left as they are.
 */
#include "base/text.h"
#include "base/time_text.h"
#include "core/Corvane/hub/route/routes.h"
#include "core/Corvane/tunnel/tunnel.h"

namespace kestrune::route {
namespace {

Value RuleRecord(size_t index, const RulePtr& rule) {
  const auto* const wrapper = dynamic_cast<const RuleWrapper*>(rule.get());
  // Looks inside the wrapper, since the size belongs to the rule within. A rule that is no GeoSite
  // or GeoIP group gets a size of -1.
  const auto geo =
      std::dynamic_pointer_cast<RuleGroup>(wrapper != nullptr ? wrapper->Unwrap() : rule);
  const bool sized =
      geo && (geo->RuleType() == RuleType::kGeoSite || geo->RuleType() == RuleType::kGeoIP);
  Value record = ValueMap{{"index", index},
                          {"type", ToString(rule->RuleType())},
                          {"payload", rule->Payload()},
                          {"proxy", rule->Adapter()},
                          {"size", sized ? geo->GetRecodeSize() : -1}};
  if (wrapper == nullptr) return record;
  record.Set("extra", ValueMap{{"disabled", wrapper->IsDisabled()},
                               {"hitCount", wrapper->HitCount()},
                               {"hitAt", FormatRfc3339(wrapper->HitAt())},
                               {"missCount", wrapper->MissCount()},
                               {"missAt", FormatRfc3339(wrapper->MissAt())}});
  return record;
}

void GetRules(Exchange& exchange) {
  const tunnel::RoutingPtr routing = tunnel::Global().routing();
  Value reply;
  ValueList& records = reply.Slot("rules").MutableList();
  for (const RulePtr& rule : routing->rules->rules()) {
    // The size before the push is the new record's index, so the records count from 0 in the order
    // of the rules.
    records.push_back(RuleRecord(records.size(), rule));
    YieldOccasionally();
  }
  exchange.ReplyJson(reply);
}

void DisableRules(Exchange& exchange) {
  const Result<Value> body = exchange.ReadJson();
  if (!body || !body->IsMap()) return exchange.RefuseBody();
  // The whole body is checked before any rule is touched, so one bad entry refuses the request and
  // changes nothing.
  std::map<int64_t, bool> wanted;
  for (const auto& [key, disabled] : body->AsMap()) {
    const Result<int64_t> index = ParseInt<int64_t>(key);
    if (!index || !disabled.IsBool()) return exchange.RefuseBody();
    wanted[*index] = disabled.AsBool();
  }
  // Held to the end, because `rules` refers into it.
  const tunnel::RoutingPtr routing = tunnel::Global().routing();
  const std::vector<RulePtr>& rules = routing->rules->rules();
  for (const auto& [index, disabled] : wanted) {
    // Indexes outside the list are passed over without an error. With five rules, {"0": true,
    // "99": false} disables the first, skips the other and still gets a 204.
    if (index < 0 || index >= std::ssize(rules)) continue;
    if (auto* wrapper = dynamic_cast<RuleWrapper*>(rules[index].get()))
      wrapper->SetDisabled(disabled);
  }
  exchange.ReplyEmpty();
}

}  // namespace

Routes RuleRoutes() {
  static constexpr Route kRoutes[] = {{"GET", "/rules", GetRules},
                                      {"PATCH", "/rules/disable", DisableRules}};
  return kRoutes;
}

}  // namespace kestrune::route
