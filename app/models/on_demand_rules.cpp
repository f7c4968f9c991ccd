/*
 * Converts between the rule list and the flat settings. Only rules that connect shape the flat
 * settings; the names in those that disconnect are read through `disconnectRuleSsids`.
 */
#include "app/models/on_demand_rules.h"

namespace kestrune::app {

OnDemandRules effectiveOnDemandRules(const AppSettingProps& settings) {
  using enum OnDemandRuleNetwork;
  if (!settings.onDemandRules.isEmpty()) return settings.onDemandRules;
  OnDemandRuleProps rule;
  rule.network = !settings.onDemandWifi ? cellular : settings.onDemandCellular ? any : wifi;
  rule.ssids = settings.onDemandSsids;
  return {rule};
}

AppSettingProps applyOnDemandRules(AppSettingProps settings, OnDemandRules rules) {
  if (rules.isEmpty()) rules.append(OnDemandRuleProps());
  settings.onDemandRules = rules;
  // Cleared first, so that the flags come from the rules alone.
  settings.onDemandWifi = settings.onDemandCellular = false;
  bool anySsid = false;
  QStringList ssids;
  for (const OnDemandRuleProps& rule : std::as_const(rules)) {
    if (rule.action != OnDemandRuleAction::connect) continue;
    if (rule.network != OnDemandRuleNetwork::wifi) settings.onDemandCellular = true;
    if (rule.network == OnDemandRuleNetwork::cellular) continue;
    settings.onDemandWifi = true;
    // An empty list of names means any Wi-Fi, so one such rule must empty the merged list as well:
    // {"a"} with {} gives {}, as {"a"} would shut out the other networks.
    anySsid |= rule.ssids.isEmpty();
    ssids += rule.ssids;
  }
  ssids.removeDuplicates();
  settings.onDemandSsids = anySsid ? QStringList() : ssids;
  return settings;
}

QStringList disconnectRuleSsids(const OnDemandRules& rules) {
  QStringList ssids;
  for (const OnDemandRuleProps& rule : rules) {
    if (rule.action == OnDemandRuleAction::disconnect &&
        rule.network != OnDemandRuleNetwork::cellular) {
      ssids += rule.ssids;
    }
  }
  return ssids;
}

}  // namespace kestrune::app
