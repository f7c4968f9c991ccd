/*
 * Checks the conversion in both directions: rule lists to flat settings in a table of cases, and
 * flat settings without stored rules back to a single rule. The table also covers the names that
 * rules exclude, which are read from the rules directly.
 */
#include "app/models/on_demand_rules.h"

#include <gtest/gtest.h>

namespace kestrune::app {
namespace {

using Action = OnDemandRuleAction;
using enum OnDemandRuleNetwork;

TEST(OnDemandRules, GiveTheFlatSettings) {
  const struct {
    const char* name;
    OnDemandRules rules;
    bool onWifi, onCellular;
    QStringList allowed, excluded;
  } cases[] = {
      {"none", {}, true, true},
      {"names merge",
       {{Action::connect, wifi, {"a"}},
        {Action::connect, wifi, {"b", "a"}},
        {Action::connect, cellular, {"z"}}},
       true,
       true,
       {"a", "b"}},
      {"any name wins", {{Action::connect, wifi, {"a"}}, {Action::connect, wifi}}, true, false},
      {"only disconnects",
       {{Action::disconnect, wifi, {"x"}},
        {Action::disconnect, any, {"x", "y"}},
        {Action::disconnect, cellular, {"z"}}},
       false,
       false,
       {},
       {"x", "x", "y"}},
      {"no part", {{Action::ignore, any, {"a"}}, {Action::evaluate, any, {"b"}}}, false, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Starts with a name in the list to show that the rules replace it and do not add to it.
    const AppSettingProps settings = applyOnDemandRules({.onDemandSsids = {"old"}}, each.rules);
    EXPECT_EQ(settings.onDemandWifi, each.onWifi);
    EXPECT_EQ(settings.onDemandCellular, each.onCellular);
    EXPECT_EQ(settings.onDemandSsids, each.allowed);
    EXPECT_EQ(disconnectRuleSsids(each.rules), each.excluded);
    // Holds for "none" too, where the default rule is put in.
    EXPECT_FALSE(settings.onDemandRules.isEmpty());
  }
}

TEST(OnDemandRules, AreMadeFromOlderSettings) {
  // A list of one default rule, as Wi-Fi and cellular are both on by default.
  EXPECT_EQ(effectiveOnDemandRules({}), OnDemandRules(1));
  EXPECT_EQ(effectiveOnDemandRules({.onDemandCellular = false, .onDemandSsids = {"a", "b"}}),
            (OnDemandRules{{Action::connect, wifi, {"a", "b"}}}));
  EXPECT_EQ(effectiveOnDemandRules({.onDemandWifi = false}),
            (OnDemandRules{{Action::connect, cellular}}));
}

}  // namespace
}  // namespace kestrune::app
