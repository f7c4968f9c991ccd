/*
 * Builds the table rows that show a server or a profile, by chaining settings onto a TableCell and
 * giving it lambdas for text that can change. The delay rows share withDelayOf and differ only in
 * the key they look up. profileRow starts from foldingRow and adds a second line and, for a
 * profile with a URL, a refresh button.
 */
#include "app/pages/home/server_rows.h"

#include "app/config_compile/profile_compile.h"
#include "app/pages/home/flags.h"
#include "app/pages/home/model/country_codes.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/number_text.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

TableCell& withFlag(TableCell& row, const QString& serverName) {
  return row.rowHeight(kServerRowHeight).leading(new FlagImage(detectCountryCode(serverName)));
}

namespace {

TableCell& withDelayOf(TableCell& row, const AppState& state, std::function<QString()> key) {
  // The lambda holds the state by reference, so the state must outlive the row. A server without a
  // stored delay counts as still being tested.
  const auto delay = [&state, key = std::move(key)] {
    return state.delay(key()).value_or(kDelayTesting);
  };
  return row
      .detail([delay] {
        const int value = delay();
        // The testing value is checked first and leaves the text blank. Otherwise a positive value
        // such as 85 is shown as a delay, and zero or less as a timeout.
        return value == kDelayTesting ? QString()
               : value > 0            ? AppStrings::delayMs(value)
                                      : AppStrings::timeout();
      })
      .detailSize(15)
      .detailColor([delay] {
        return theme().colorOf(delay() > 0 ? ColorKey::pingSuccessText : ColorKey::pingTimeoutText);
      });
}

}  // namespace

TableCell& withDelay(TableCell& row, const AppState& state, const QString& serverName) {
  return withDelayOf(row, state, [serverName] { return serverName; });
}

TableCell& withDelay(TableCell& row, const AppState& state, const Node& node) {
  // The key is worked out on each read, since it depends on which profile is current at that
  // moment.
  return withDelayOf(row, state, [&state, node] { return delayKeyOf(state, node); });
}

QString delayKeyOf(const AppState& state, const Node& node) {
  // Node A of profile 7 has the key "A" while 7 is current, and otherwise "7", the control
  // character U+0001 and "A".
  if (state.currentProfileId.get() == node.profileId) return node.name;
  return qformat("{}\u0001{}", node.profileId, node.name);
}

TableCell* foldingRow(const QString& key, Text title, Flag unfolded) {
  auto* arrow =
      new AppIcon([unfolded] { return unfolded.get() ? Icon::chevronDown : Icon::chevron; }, 12,
                  ColorKey::detailLabelText);
  auto* row = new TableCell(key, std::move(title));
  return &row->rowHeight(kServerRowHeight).titleWeight(QFont::Medium).leading(arrow, 8);
}

TableCell* profileRow(const QString& key, const AppState& state, qint64 profileId, Flag unfolded,
                      Callback onRefresh) {
  // A profile that is not found reads as a default one, so the row's lambdas still work if it is
  // removed while shown.
  const auto profile = [&state, profileId] { return state.profile(profileId).value_or(Profile()); };
  TableCell* row = foldingRow(
      key, [profile] { return profileDisplayName(profile()); }, std::move(unfolded));
  row->subtitle([profile] {
    const Profile shown = profile();
    const QString usage =
        subscriptionUsageText(shown.subscriptionInfo.value_or(SubscriptionInfo()));
    // The usage wins. The time of the last update stands in only if there is no usage, the profile
    // has a URL and that time is known.
    return !usage.isEmpty() || shown.url.isEmpty() || !shown.lastUpdateDate
               ? usage
               : shown.lastUpdateDate->toString("yyyy-MM-dd HH:mm");
  });
  // Checked once, as the row is built, so a URL set later does not add a button to this row.
  if (profile().url.isEmpty()) return row;
  auto* refresh = new PlainButton(key + "_refresh", Icon::refresh, std::move(onRefresh));
  row->trailing(&refresh->iconSize(19).padding(4, 10).tooltip(AppStrings::update()));
  refresh->spinningWhen(
      [&state, profileId] { return state.isUpdating(profileUpdateKey(profileId)); });
  return row;
}

QString subscriptionUsageText(const SubscriptionInfo& info) {
  // profileRow passes a default value for a profile without subscription data and relies on the
  // empty text from here.
  if (info == SubscriptionInfo()) return {};
  const auto amount = [&](qint64 bytes) {
    return byteSizeText(splitByteSize(bytes, info.total > 0 ? info.total : 1 << 30, 2));
  };
  // The start of the year 10000 in UTC, in Unix seconds. An expiry from then on, or of zero or
  // less, is shown as unlimited.
  constexpr qint64 kYear10000 = 253402300800;
  const bool expires = info.expire > 0 && info.expire < kYear10000;
  return qformat("🚀↑:{},↓:{},TOT:{} 💡EXPIRES:{}", amount(info.upload), amount(info.download),
                 amount(info.total),
                 expires ? QDateTime::fromSecsSinceEpoch(info.expire).toString("yyyy-MM-dd")
                         : AppStrings::infiniteTime());
}

ListItem serverItem(const QString& key, std::function<QWidget*()> build, size_t revision) {
  return {.key = key, .build = std::move(build), .height = kServerRowHeight, .revision = revision};
}

// Hashes the address of the map and not its contents, so a map changed in place would keep its
// revision.
size_t revisionOf(const Node& node) { return std::hash<const ValueMap*>()(node.map.get()); }

}  // namespace kestrune::app
