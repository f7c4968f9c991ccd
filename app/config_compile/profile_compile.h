// The compile with its reading: the override script, the configuration file in use, the modules
// and the servers of the stored profiles come from the support folder. compileProfile is for the UI
// thread, and reads and compiles on workers; the other calls block: they are for a worker.
#pragma once

#include "app/config_compile/core_config.h"
#include "app/models/app_paths.h"
#include "app/state/future.h"

namespace kestrune::app {

struct CompileInput {
  AppPaths paths;
  SetupState setup;
  ValueMap coreReading;  // the profile's file as the core's getConfig reports it
  Config settings;
  QList<Profile> profiles;
  bool tunAuthorized = false;
  QString defaultUA;
};

// No worker waits for the profile's override script while it runs. Destroying `owner` ends the
// compile, and its script's program with it, and the compile fails as abandoned.
Future<CompiledConfig> compileProfile(QObject* owner, CompileInput input);

// The servers in a profile's file; none when it cannot be read.
ValueList loadProfileProxies(const AppPaths& paths, qint64 profileId);
// The entries of "proxies" that are maps with a name.
ValueList parseYamlProxies(std::string_view yaml);

QString profilesDirPath(const AppPaths& paths);

// The label, else the host of the URL, else the id.
QString profileDisplayName(const Profile& profile);

}  // namespace kestrune::app
