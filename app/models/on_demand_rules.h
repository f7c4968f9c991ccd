// The on-demand rules as the user edits them, and the flat settings that the connect policy reads,
// which are derived from them.
#pragma once

#include "app/models/app_setting_props.h"

namespace kestrune::app {

using OnDemandRules = QList<OnDemandRuleProps>;

// The stored rules, or else the one rule that the flat settings amount to. Never empty.
OnDemandRules effectiveOnDemandRules(const AppSettingProps& settings);

// With these rules, or the default one if there are none, and the flat settings to match.
AppSettingProps applyOnDemandRules(AppSettingProps settings, OnDemandRules rules);

// The Wi-Fi networks on which the rules want no connection.
QStringList disconnectRuleSsids(const OnDemandRules& rules);

}  // namespace kestrune::app
