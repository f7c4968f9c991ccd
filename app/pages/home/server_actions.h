// What the home screens do to servers and profiles, each with the toast or question that goes with
// it.
#pragma once

#include "app/pages/home/model/home_entries.h"
#include "app/pages/home/model/node_catalogue.h"
#include "app/state/future.h"

namespace kestrune::app {

class App;

// Compiles the configuration again soon, without a loading indicator.
void reapplyProfileQuietly(App& app);

// Takes the routing away from the scenes.
void switchRouting(App& app, Mode mode);

// Makes it the default server, and its profile the current one.
void chooseServer(App& app, const Node& node);

// By the method that the user chose: through the core, or by reaching each server directly.
Future<void> testNodeDelays(App& app, const QList<Node>& nodes);

void copyNodeLinks(const QList<Node>& nodes);
void showNodeQrCode(const Node& node);

// Deletes servers and whole profiles, up to the first failure. The folds lose only what is gone.
// With `spareCurrent` the current profile's last server is refused.
Future<void> removeServers(App& app, QList<HomeFoldMember> targets, bool spareCurrent = false);
// The same, after a question if `alwaysAsk` or the user's setting says so, and showing a failure.
// The result is whether everything was deleted.
Future<bool> deleteServers(App& app, QList<HomeFoldMember> targets, bool alwaysAsk);

// Downloads a subscription again, behind a progress toast.
Future<void> refreshProfile(App& app, qint64 profileId);
Future<void> refreshAllSubscriptions(App& app);

// Adds the subscription or the server that a link in the text stands for.
void importLinkText(App& app, const QString& text);
// Each lets the user pick a file, and adds what it holds.
void importFromQrImage(App& app);
void importProfileFile(App& app);

}  // namespace kestrune::app
