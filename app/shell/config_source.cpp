/*
 * Gathers what a set-up needs from the current profile and the settings. With a profile, its file
 * is made present, the set-up state comes from the database, the core reads the file, and the
 * compile combines all of these into the text and its digest. Without one, only the local ports
 * and the set-up parameters are filled in.
 */
#include "app/shell/config_source.h"

#include "app/config_compile/profile_compile.h"
#include "app/config_compile/setup_params.h"
#include "app/models/app_log.h"
#include "app/models/patch_settings.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

Future<CompiledConfig> makeRealProfile(App& app, QObject* owner, const SetupState& setup,
                                       SharedValue coreReading) {
  // Settings and profiles are peeked here, at the call, so a change made while the worker copies
  // the reading does not reach this compile.
  CompileInput input{
      .paths = app.paths,
      .setup = setup,
      .settings = app.state.config.peek(),
      .profiles = app.state.profiles.peek(),
      .tunAuthorized = app.state.authorizedTunEnable.peek() == TunAuthorizationState::authorized,
      .defaultUA = buildUserAgent()};
  // The copy goes on a worker too, should the set-up be superseded before the compile takes it.
  return runInWorker([coreReading = std::move(coreReading)] {
           return releasedInWorker(coreReading->AsMap());
         })
      .then(owner,
            [owner, input = std::move(input)](const std::shared_ptr<ValueMap>& reading) mutable {
              input.coreReading = std::move(*reading);
              return compileProfile(owner, std::move(input));
            });
}

}  // namespace

Future<PreparedConfig> prepareCurrentConfig(App& app, QPointer<QObject> owner) {
  const std::optional<Profile> profile = app.state.currentProfile.peek();
  printLog("setup ===> " + (profile ? profileDisplayName(*profile) : "null"));
  PreparedConfig prepared;
  if (profile) {
    AWAIT(app.profiles.ensureProfileDownloaded(profile->id));
    const SetupState setup = AWAIT(app.database.buildSetupState(app.state, profile->id));
    const SharedValue reading = AWAIT(app.core.getConfig(app.paths.profileFilePath(profile->id)));
    // Those of the settings that the compile takes, which may have changed since the set-up began.
    prepared.localPorts =
        localProxyPorts(app.state.patchDrovakConfig.peek(), app.state.appSetting.peek());
    // The owner may have gone during the awaits above, and the continuation in makeRealProfile
    // needs a live object to run on.
    if (!owner) co_return Fail(kErrAbandoned);
    const CompiledConfig compiled = AWAIT(makeRealProfile(app, owner, setup, reading));
    prepared.yaml = compiled.yaml;
    prepared.digest = compiled.digest;
  } else {
    prepared.localPorts =
        localProxyPorts(app.state.patchDrovakConfig.peek(), app.state.appSetting.peek());
  }
  // Built after the last await, so the parameters follow the state as it is once the compile has
  // ended.
  prepared.params = buildSetupParams(app.state);
  co_return prepared;
}

}  // namespace kestrune::app
