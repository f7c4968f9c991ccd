// The rows that stand for a server and for a profile, wherever they are listed.
#pragma once

#include "app/pages/home/model/node_catalogue.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/table_cell.h"

namespace kestrune::app {

inline constexpr int kServerRowHeight = 52;

// Adds the flag that the name points to.
TableCell& withFlag(TableCell& row, const QString& serverName);
// Adds the result of the last delay test, in the theme's ping colours.
TableCell& withDelay(TableCell& row, const AppState& state, const QString& serverName);
TableCell& withDelay(TableCell& row, const AppState& state, const Node& node);
// The name under which the delays of a profile's server are kept: as the core names it for the
// current profile, and with the profile for another, whose servers are measured here and may share
// a name with those of others.
QString delayKeyOf(const AppState& state, const Node& node);

// A row that folds and unfolds the rows after it.
TableCell* foldingRow(const QString& key, Text title, Flag unfolded);
// A folding row with a profile's name and usage. A subscription's has a refresh button, whose key
// is the row's and "_refresh".
TableCell* profileRow(const QString& key, const AppState& state, qint64 profileId, Flag unfolded,
                      Callback onRefresh);

// The traffic and the expiry on one line; empty if the provider told neither.
QString subscriptionUsageText(const SubscriptionInfo& info);

// The item for a row of that height.
ListItem serverItem(const QString& key, std::function<QWidget*()> build, size_t revision = 0);
// Changes when the server's entry in its file does.
size_t revisionOf(const Node& node);

}  // namespace kestrune::app
