// All of the user's settings, as they are saved together.
#pragma once

#include "app/models/app_setting_props.h"
#include "app/models/desktop_props.h"
#include "app/models/patch_config.h"

namespace kestrune::app {

struct Config {
  std::optional<qint64> currentProfileId;
  bool overrideDns = false;
  QList<HotKeyAction> hotKeyActions;
  AppSettingProps appSettingProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps;
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  PatchDrovakConfig patchDrovakConfig;
  QStringList excludeSSIDs;

  bool operator==(const Config&) const = default;
  static void Describe(FieldTable<Config>& field);
};

}  // namespace kestrune::app
