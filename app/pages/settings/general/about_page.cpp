/*
 * Builds the page with the version, the links, the URL schemes and the licence lists, and turns on
 * developer mode after a run of taps on the logo. Its rows act on a tap: they open a link or a
 * further page, or ask the app to check for updates. On the page of URL schemes a tap copies the
 * link instead. Which social links appear depends on the build settings.
 */
#include "app/pages/settings/general/about_page.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QPainter>
#include <QUrl>

#include "app/models/usage_events.h"
#include "app/pages/settings/general/acknowledgements_page.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"
#include "base/build_settings.h"

namespace kestrune::app {
namespace {

// The source of the geo databases that come with the app.
constexpr char kGeoDataCredit[] = "IPFire Location (CC BY-SA 4.0)\nhttps://location.ipfire.org";

// The logo, which counts taps: five in a row, each within a second of the last.
class MultiTapLogo final : public QWidget {
 public:
  explicit MultiTapLogo(Callback onFifthTap) : m_onFifthTap(std::move(onFifthTap)) {
    setObjectName("about_logo");
    setFixedHeight(kTop + kSize);
  }

 protected:
  // Only the height of the widget is fixed, so the logo is centred in whatever width the page
  // gives. The pixmap is asked for in device pixels, 78 for a size of 52 at a ratio of 1.5, which
  // keeps it sharp on dense screens.
  void paintEvent(QPaintEvent*) override {
    QPainter(this).drawPixmap(QRect((width() - kSize) / 2, kTop, kSize, kSize),
                              logoPixmap(qRound(kSize * devicePixelRatioF())));
  }

  void mousePressEvent(QMouseEvent*) override {
    // The timer is not valid before the first tap, so that is checked first. It restarts with each
    // tap: five taps 900 ms apart count, although they span 3.6 seconds.
    if (!m_sinceTap.isValid() || m_sinceTap.hasExpired(1000)) m_taps = 0;
    m_sinceTap.start();
    if (++m_taps < 5) return;
    // Reset before the callback, so that a sixth tap counts as the first of a new run.
    m_taps = 0;
    m_onFifthTap();
  }

 private:
  static constexpr int kTop = 16;
  static constexpr int kSize = 52;

  Callback m_onFifthTap;
  QElapsedTimer m_sinceTap;
  int m_taps = 0;
};

Page* urlSchemesPage() {
  const std::pair<QString, QStringList> actions[] = {
      {AppStrings::urlSchemeStartVpn(), {"connect", "open"}},
      {AppStrings::urlSchemeStopVpn(), {"disconnect", "close"}},
      {AppStrings::urlSchemeToggleVpn(), {"toggle"}},
      {AppStrings::urlSchemeAddNode(), {"add/{url}"}},
      {AppStrings::urlSchemeConnectivityTest(), {"connectivity-test"}},
      {AppStrings::urlSchemeUpdateSubs(), {"update-subs"}},
      {AppStrings::urlSchemeUseConfig(), {"config/add/{url}", "install?module={url}"}},
      {AppStrings::urlSchemeSwitchRoute(),
       {"route/proxy", "route/config", "route/direct", "route/scene"}},
  };
  auto* page = new TablePage(AppStrings::urlSchemes());
  for (const auto& action : actions) {
    // Comparing addresses works because action is a reference into the array; a copy would never
    // match. Only the last section gets the tip.
    const bool last = &action == std::end(actions) - 1;
    TableSection& rows =
        page->section(action.first, last ? AppStrings::urlSchemeCallbackTip() : QString());
    for (const QString& path : action.second) {
      // A part in braces is copied as it stands, for the user to replace.
      const QString link = "kestrune://" + path;
      rows.row(link, link).reports("关于", "复制 URL Scheme").onTap([link] {
        copyToClipboard(link);
        showSuccessHud(AppStrings::copySuccess());
      });
    }
  }
  return page;
}

// An empty link adds no row, so callers need not check for one.
void addLink(TableSection& rows, const QString& key, const QString& title, Icon icon,
             const QString& usageAction, const QString& link) {
  if (link.isEmpty()) return;
  rows.row(key, title).icon(icon).chevron().reports("关于", usageAction).onTap([link] {
    QDesktopServices::openUrl(QUrl(link));
  });
}

}  // namespace

AboutPage::AboutPage(App& app) : TablePage(AppStrings::about()) {
  // The taps can only turn the mode on. The switch on the developer page writes the same field and
  // can turn it off again.
  add(new MultiTapLogo([&app] {
    reportUsageEvent("关于", "激活开发者模式");
    app.state.appSetting.field(&AppSettingProps::developerMode).set(true);
  }));
  section()
      .topGap(12)
      .row("about_version", AppStrings::version())
      .detail(toQString(build::kVersion))
      .onTap([&app] { emit app.updateCheckRequested(); });

  // Without this check a build with neither link would get an empty section.
  if (!build::kTwitterUrl.empty() || !build::kTelegramUrl.empty()) {
    TableSection& social = section();
    addLink(social, "about_twitter", AppStrings::followOnTwitter(), Icon::twitter, "跳转Twitter",
            toQString(build::kTwitterUrl));
    addLink(social, "about_telegram", AppStrings::telegram(), Icon::telegram, "跳转Telegram",
            toQString(build::kTelegramUrl));
  }
  // Percent-encoding turns spaces and letters outside ASCII into plain ASCII, so reading the bytes
  // as Latin-1 loses nothing.
  addLink(
      section(AppStrings::feedback(), AppStrings::addNodeDisclaimer()), "about_feedback",
      AppStrings::feedback(), Icon::atcircle, "发送反馈",
      "mailto:?subject=" + QString::fromLatin1(QUrl::toPercentEncoding(AppStrings::feedback())));
  section(AppStrings::urlSchemesHeader())
      .row("about_url_schemes", AppStrings::urlSchemes())
      .reports("关于", "URL Schemes")
      .opens(urlSchemesPage);

  TableSection& credits =
      section(AppStrings::acknowledgements(), AppStrings::privacyNoPersonalData());
  // This row and the next two open the same kind of page and differ in the list they name and the
  // footer.
  credits.row("about_kestrune", AppStrings::appTitle()).reports("关于", "开源组件").opens([] {
    return new AcknowledgementsPage("app", kGeoDataCredit);
  });
  credits.row("about_packet_tunnel", AppStrings::packetTunnel())
      .reports("关于", "KestruneCore")
      .opens([] { return new AcknowledgementsPage("core", kGeoDataCredit); });
  credits.row("about_toolkit", AppStrings::toolkit()).reports("关于", "Toolkit").opens([] {
    return new AcknowledgementsPage("toolkit", AppStrings::cmakeGenerated());
  });
}

}  // namespace kestrune::app
