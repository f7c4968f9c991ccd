/*
 * Carries out what the home screens ask for: switching the routing, choosing and measuring
 * servers, sharing links, importing and deleting. The functions keep nothing themselves; they look
 * at the app's state, pass the change to its profiles, proxies or setup object, and show a toast
 * or question where one is due. A deletion goes from the question in deleteServers through
 * removeServers to a coroutine that works one profile after another. Imports from an image end in
 * the same call as pasted text.
 */
#include "app/pages/home/server_actions.h"

#include "app/delay_probe/delay_probe.h"
#include "app/pages/home/server_rows.h"
#include "app/profiles/nodes/share_link_builder.h"
#include "app/shell/app.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "app/ui_kit/qr_code.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// What these actions start goes on when the page that asked has closed.
QObject* lifetimeOf(App& app) { return &app.profiles; }

// No link comes back either when the node has no map to build from or when buildShareLink gives
// none; callers treat both alike.
std::optional<QString> shareLinkOf(const Node& node) {
  return node.map ? buildShareLink(*node.map) : std::nullopt;
}

// Connection and route errors become the no-internet tip; other errors keep their own text.
QString describeError(const Error& error) {
  return error.Is(kErrHttpConnection) || error.Is(kErrHttpRoute) ? AppStrings::noInternetTip()
                                                                 : toQString(error);
}

Future<void> withUpdateHud(App& app, const Future<void>& update) {
  showProgressHud(AppStrings::syncing());
  return update.onResult(lifetimeOf(app), [](const Status& outcome) {
    outcome ? showSuccessHud(AppStrings::success()) : showResultHud(describeError(outcome.error()));
  });
}

// Groups the targets first, so that each profile is changed in one step: {7, "a"}, {7, "b"} and
// {9, ""} become 7 with {a, b} and 9 with the empty name. A target given twice counts once.
Future<void> removeInTurn(QObject*, App& app, QList<HomeFoldMember> targets, bool spareCurrent) {
  QMap<qint64, QSet<QString>> names;
  for (const HomeFoldMember& target : targets) names[target.profileId].insert(target.nodeName);
  for (const qint64 id : names.keys()) {
    // An empty name stands for the whole profile and outweighs server names beside it. With {"",
    // "a"} the profile is deleted, and `spareCurrent` plays no part.
    const bool whole = names[id].contains(QString());
    AWAIT(whole ? app.profiles.deleteProfile(id)
                : app.profiles.removeNodesFromProfile(id, names[id], spareCurrent));
    // The folds are read afresh after the wait, as they may have changed meanwhile. Saving them
    // per profile keeps them in step with what is already deleted if a later profile fails.
    saveHomeFolds(app.state,
                  removeFoldMembers(app.state.appSetting.peek().homeFolds, {{id, names[id]}}));
  }
  co_return {};
}

}  // namespace

void reapplyProfileQuietly(App& app) { app.setup.applyProfileDebounced({.quiet = true}); }

void switchRouting(App& app, Mode mode) {
  app.state.appSetting.field(&AppSettingProps::sceneEnabled).set(false);
  app.setup.changeMode(mode);
}

void chooseServer(App& app, const Node& node) {
  if (app.state.currentProfileId.peek() == node.profileId)
    return app.proxies.selectProxy(kGlobalGroup, node.name);
  // Setting the new profile up sends the core its selections.
  batchChanges([&] {
    // Batched, so that observers meet the new profile together with its selection and not with a
    // stale one.
    app.state.currentProfileId.set(node.profileId);
    app.proxies.recordSelection(kGlobalGroup, node.name);
  });
}

Future<void> testNodeDelays(App& app, const QList<Node>& nodes) {
  const ConnectivityTestMethod method = app.state.appSetting.peek().connectivityMethod;
  QStringList throughCore;
  QList<ProbeTarget> direct;
  for (const Node& node : nodes) {
    // The core knows only the current profile, and only the core knows a provider's servers.
    const bool current = node.profileId == app.state.currentProfileId.peek();
    // With the connect method, the current profile's servers go through the core; with another
    // method only those without a map do. A server of another profile is probed directly, and is
    // left out if it has no map or no probe target.
    if (current && (method == ConnectivityTestMethod::connect || !node.map)) {
      throughCore.append(node.name);
    } else if (std::optional<ProbeTarget> target =
                   node.map ? probeTargetOf(*node.map) : std::nullopt) {
      // The direct probe knows its target by the node's delay key, while the core is given the
      // bare server name.
      target->name = delayKeyOf(app.state, node);
      direct.append(*target);
    }
  }
  const Future<void> measured = testNodeDelaysDirect(lifetimeOf(app), app.state, direct, method);
  return whenAll({app.proxies.testDelaysInBatches(throughCore), runUiAction(measured, false)});
}

void copyNodeLinks(const QList<Node>& nodes) {
  QStringList links;
  for (const Node& node : nodes) {
    // Servers without a link are passed over: of three with one such, two lines are copied and
    // success is shown. Only an empty result counts as not supported.
    if (const std::optional<QString> link = shareLinkOf(node)) links.append(*link);
  }
  if (links.isEmpty()) return showResultHud(AppStrings::notSupported());
  copyToClipboard(links.join('\n'));
  showSuccessHud(AppStrings::success());
}

void showNodeQrCode(const Node& node) {
  const std::optional<QString> link = shareLinkOf(node);
  link ? showQrCodePage(*link) : showResultHud(AppStrings::notSupported());
}

Future<void> removeServers(App& app, QList<HomeFoldMember> targets, bool spareCurrent) {
  return removeInTurn(lifetimeOf(app), app, std::move(targets), spareCurrent);
}

// False means either that the user declined, which shows nothing, or that a deletion failed, which
// shows the error. Servers deleted before the failure stay deleted.
Future<bool> deleteServers(App& app, QList<HomeFoldMember> targets, bool alwaysAsk) {
  return confirmDeletion(alwaysAsk || app.state.appSetting.peek().subscriptionDeleteConfirm)
      .then(lifetimeOf(app), [&app, targets](bool confirmed) {
        if (!confirmed) return readyFuture(false);
        return removeServers(app, targets).onResult(lifetimeOf(app), [](const Status& outcome) {
          if (!outcome) showResultHud(outcome.error());
          return outcome.has_value();
        });
      });
}

Future<void> refreshProfile(App& app, qint64 profileId) {
  // An update already running for this profile is not started a second time, and no toast appears.
  if (app.state.isUpdating(profileUpdateKey(profileId))) return {};
  return withUpdateHud(app, app.profiles.updateProfileSubscription(profileId));
}

Future<void> refreshAllSubscriptions(App& app) {
  return withUpdateHud(app, app.profiles.updateAllProfilesNow());
}

void importLinkText(App& app, const QString& text) { app.profiles.importLink(text.trimmed()); }

void importFromQrImage(App& app) {
  reportUsageEvent("首页", "扫码导入");
  const auto decoded = pickAnyFile("*.png *.jpg *.jpeg *.gif *.bmp *.webp")
                           .then(lifetimeOf(app), [](const std::optional<PickedFile>& image) {
                             // Decoding runs in a worker so that a large image does not hold up
                             // the interface. Without a picked file the text is empty and takes
                             // the same path onward.
                             return runInWorker([image] {
                               return image ? decodeQrCode(image->content) : QString();
                             });
                           });
  runUiAction(decoded, false).then(lifetimeOf(app), [&app](const QString& text) {
    importLinkText(app, text);
  });
}

void importProfileFile(App& app) {
  reportUsageEvent("首页", "文件导入");
  runUiAction(pickAnyFile(), false)
      .then(lifetimeOf(app), [&app](const std::optional<PickedFile>& file) {
        if (!file) return;
        // The file takes the place of all that a local profile of its name holds, so the user
        // says whether that profile is the same as the file.
        const Future<bool> allowed = localProfileNamed(app.state.profiles.peek(), file->name)
                                         ? showAlert(AppStrings::confirmOverwriteTip(),
                                                     {.title = file->name,
                                                      .confirmText = AppStrings::replace(),
                                                      .destructive = true})
                                         : readyFuture(true);
        // The file is copied into the callback because the answer may come long after the
        // reference to it has ended. Without a profile of that name the ready future takes the
        // same path as a confirmed one.
        allowed.then(lifetimeOf(app), [&app, file = *file](bool replace) {
          if (replace) app.profiles.importLocalProfile(file.name, file.content);
        });
      });
}

}  // namespace kestrune::app
