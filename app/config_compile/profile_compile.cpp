/*
 * Compiles a profile in two worker stages with its override script between them. The first stage
 * takes the core's reading of the profile and prepares the script, and the second reads the
 * script's answer, adds the routing texts and stored servers, and hands it all to
 * buildCoreConfig(). A shared PendingCompile carries the state across, and each stage moves out of
 * what it was given, so each can run only once per compile.
 */
#include "app/config_compile/profile_compile.h"

#include <QUrl>
#include <algorithm>
#include <memory>
#include <optional>

#include "app/config_compile/config_file_store.h"
#include "app/config_compile/config_sections.h"
#include "app/config_compile/modules_store.h"
#include "app/config_compile/proxy_groups.h"
#include "app/config_compile/script_runner.h"
#include "app/config_compile/store_file.h"
#include "app/models/app_log.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "base/yaml.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

// The current file is stored in `texts` before the include is looked up, so a failure over the
// included file still leaves the caller the current one.
Status readConfigFiles(const ConfigFileStore& store, RoutingTexts& texts) {
  const ConfigFileIndex index = TRY(store.loadConfigIndex());
  texts.current = TRY(store.readConfigText(index.currentId));
  const QString include = parseGeneralSection(parseConfigSections(texts.current)).value("include");
  const auto included = std::ranges::find(index.files, include, &ConfigFileEntry::name);
  // The include is found by name and followed one level deep. A file that includes itself is
  // ignored, as is a name that no file has.
  if (!include.isEmpty() && included != index.files.end() && included->id != index.currentId) {
    texts.included = TRY(store.readConfigText(included->id));
  }
  return {};
}

// What cannot be read is left out: it must not keep the profile from working.
RoutingTexts loadRoutingTexts(const AppPaths& paths) {
  RoutingTexts texts;
  if (const Status read = readConfigFiles(ConfigFileStore(paths), texts); !read) {
    logFailure("applyRoutingConfig", read.error());
  }
  // Read even when the configuration files failed: the two sources fail independently, and an
  // unreadable index counts as no modules.
  const Result<ModuleIndex> index = ModulesStore(paths).loadModules();
  if (!index) logFailure("applyEnabledModules", index.error());
  for (const ConfigModule& module : index.value_or(ModuleIndex()).modules) {
    if (module.enabled) texts.modules.append(module.content);
  }
  return texts;
}

ValueMap loadAllProfileProxies(const AppPaths& paths, const QList<Profile>& profiles) {
  ValueMap proxiesByLabel;
  for (const Profile& profile : profiles) {
    // A profile without servers gets no entry, so a policy group's strategy of that name is then
    // looked up as a server or group instead. The key is the display name because the groups in
    // the settings refer to profiles by it.
    if (ValueList proxies = loadProfileProxies(paths, profile.id); !proxies.empty()) {
      proxiesByLabel.Set(profileDisplayName(profile).toStdString(), std::move(proxies));
    }
  }
  return proxiesByLabel;
}

// None when the profile has no script, or its file is gone. An empty file is a script, which
// defines no main.
Result<std::optional<QString>> loadProfileScript(const AppPaths& paths, const SetupState& setup) {
  if (setup.overwriteType != OverwriteType::script || !setup.script) return std::nullopt;
  Result<QString> text = readTextFile(paths.scriptFilePath(setup.script->id));
  // Only a missing file counts as no script. Any other read error fails the compile, unlike the
  // routing texts, whose errors are just logged.
  if (!text && text.error().Is(kErrNotExist)) return std::nullopt;
  return TRY(std::move(text));
}

// What a compile has read by the time that its override script runs, which is let go of on a worker
// even where the compile is dropped on the UI thread, as when its owner goes meanwhile.
struct PendingCompile {
  CompileInput input;
  MakeRealProfileState state;
  std::optional<OverrideRun> script;
};

// Needs `profileId` to be set, which compileProfile() checks before it starts a worker.
Result<std::shared_ptr<PendingCompile>> startCompile(CompileInput input) {
  const std::shared_ptr<PendingCompile> pending = releasedInWorker(PendingCompile());
  MakeRealProfileState& state = pending->state;
  state.profilesPath = profilesDirPath(input.paths);
  // Set first so that the search has an id to look for; a profile that is not in the list goes on
  // as a default one with this id.
  state.profile.id = *input.setup.profileId;
  const auto profile = std::ranges::find(input.profiles, state.profile.id, &Profile::id);
  if (profile != input.profiles.end()) state.profile = *profile;

  state.rawConfig = std::move(input.coreReading);
  // The core reports the rules under "rule", while the configuration has them under "rules". The
  // value is moved out before its old key is erased.
  Value rules = std::move(state.rawConfig.Slot("rule"));
  state.rawConfig.Erase("rule");
  state.rawConfig.Set("rules", std::move(rules));
  // Comes before the script takes the configuration, so the script is given the confined one.
  confineSubscription(state.rawConfig, state.profile, input.settings);
  if (const std::optional<QString> script = TRY(loadProfileScript(input.paths, input.setup))) {
    // This empties `rawConfig`; finishCompile() fills it again from what the script returns.
    pending->script = prepareOverrideRun(*script, std::move(state.rawConfig));
  }
  // Moved last, since the steps above still read the paths, profiles, setup and settings from
  // `input`.
  pending->input = std::move(input);
  return pending;
}

// `returned` is what the override script gave, if there is one.
Result<CompiledConfig> finishCompile(PendingCompile& pending, std::string_view returned) {
  MakeRealProfileState& state = pending.state;
  CompileInput& input = pending.input;
  if (pending.script) {
    // The map that the script was given goes here, on a worker, and not with the compile on the UI
    // thread: it may hold millions of values.
    const std::optional<OverrideRun> script = std::exchange(pending.script, std::nullopt);
    state.rawConfig = TRY(readOverrideResult(returned, script->given));
  }

  state.routing = loadRoutingTexts(input.paths);
  const AppSettingProps& app = input.settings.appSettingProps;
  // Reading every stored profile is slow, so it is done only when a group or a missing dialer
  // proxy may need their servers. The check has to follow the script, which may have changed the
  // servers.
  if (!app.customGroups.isEmpty() || !app.policyGroups.isEmpty() ||
      lacksDialerProxy(state.rawConfig)) {
    state.subscriptionProxies = loadAllProfileProxies(input.paths, input.profiles);
  }
  state.setup = std::move(input.setup);
  state.settings = std::move(input.settings);
  state.tunAuthorized = input.tunAuthorized;
  state.defaultUA = input.defaultUA;
  return buildCoreConfig(std::move(state));
}

}  // namespace

Future<CompiledConfig> compileProfile(QObject* owner, CompileInput input) {
  // No profile gives an empty configuration at once, and keeps startCompile() from dereferencing
  // an empty id.
  if (!input.setup.profileId) return readyFuture(CompiledConfig());
  return runInWorker(
             [input = std::move(input)]() mutable { return startCompile(std::move(input)); })
      .then(owner, [owner](const std::shared_ptr<PendingCompile>& pending) {
        // Without a script an empty reply stands in, so both cases continue along the same path;
        // finishCompile() then does not look at it.
        const Future<ScriptReply> returned =
            pending->script
                ? runScriptProgram(owner, std::move(pending->script->request), kScriptTimeLimit)
                : readyFuture(std::make_shared<const std::string>());
        return returned.then(owner, [pending](const ScriptReply& text) {
          // The copies of both shared pointers keep the compile and the reply's text alive while
          // the worker reads them through a reference and a view.
          return runInWorker([pending, text] { return finishCompile(*pending, *text); });
        });
      });
}

ValueList parseYamlProxies(std::string_view yaml) {
  Result<Value> document = ParseYaml(yaml);
  if (!document) return {};
  ValueList proxies = std::move(document->Slot("proxies").MutableList());
  // Entries without a name are dropped, because groups and filters refer to servers by name alone.
  std::erase_if(proxies, [](const Value& proxy) { return proxy["name"].IsNull(); });
  return proxies;
}

ValueList loadProfileProxies(const AppPaths& paths, qint64 profileId) {
  return parseYamlProxies(
      platform::ReadFile(toPath(paths.profileFilePath(profileId))).value_or(std::string()));
}

QString profilesDirPath(const AppPaths& paths) { return paths.inSupport("profiles"); }

QString profileDisplayName(const Profile& profile) {
  // A label of blanks only counts as none.
  if (!profile.label.trimmed().isEmpty()) return profile.label.trimmed();
  const QString host = QUrl(profile.url.trimmed()).host();
  return host.isEmpty() ? QString::number(profile.id) : host;
}

}  // namespace kestrune::app
