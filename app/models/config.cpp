#include "app/models/config.h"

namespace kestrune::app {
namespace {

// One value that can't be read, as a hand edit or a later release may leave, must not take every
// general setting or every colour back to its default.
struct StoredAppSettings : FieldByField<AppSettingProps> {
  static Status Decode(const Value& in, AppSettingProps& out, const Place& at) {
    TRY(FieldByField::Decode(in, out, at));
    if (out.autoRun && !in.Contains("alwaysOn")) out.alwaysOn = true;
    return {};
  }
};

}  // namespace

void Config::Describe(FieldTable<Config>& field) {
  field("currentProfileId", &Config::currentProfileId);
  field("overrideDns", &Config::overrideDns);
  // A key of an action that a later release added is left out, and the user's others stay.
  field.With<LenientList<HotKeyAction>>("hotKeyActions", &Config::hotKeyActions);
  field.With<StoredAppSettings>("appSettingProps", &Config::appSettingProps);
  field("networkProps", &Config::networkProps);
  field("vpnProps", &Config::vpnProps);
  field.With<FieldByField<ThemeProps>>("themeProps", &Config::themeProps);
  field("proxiesStyleProps", &Config::proxiesStyleProps);
  field("windowProps", &Config::windowProps);
  field("patchDrovakConfig", &Config::patchDrovakConfig);
  field("excludeSSIDs", &Config::excludeSSIDs);
}

}  // namespace kestrune::app
