#include "app/config_compile/setup_params.h"

#include "app/config_compile/config_map.h"

namespace kestrune::app {

SetupParams buildSetupParams(const AppState& state) {
  const AppSettingProps& settings = state.appSetting.peek();
  SelectedMap selections = state.selectedMap.peek();
  if (const QString server = selections.value(kGlobalGroup); !server.isEmpty()) {
    for (const QString& group : proxyGroupNamesFor(state.groups.peek(), server)) {
      selections.insert(group, server);
    }
  }
  // Without a selection each group starts on its first member, which is the automatic group.
  if (settings.simpleMode) selections.clear();
  if (state.patchDrovakConfig.peek().mode == Mode::global) {
    if (settings.enableFallback) selections.insert(kGlobalGroup, kFallbackGroup);
    if (settings.simpleMode) selections.insert(kGlobalGroup, kSimpleModeGroup);
  }
  return {selections, settings.testUrl};
}

}  // namespace kestrune::app
