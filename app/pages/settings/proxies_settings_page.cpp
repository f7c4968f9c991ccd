/*
 * Builds the local proxy's settings page and the sharing page it opens. Two stores are involved:
 * the port and the LAN switch live in the core's patch, the rest in the app settings, and the
 * ports really opened depend on both. Changes to the patch go through reappliedPatchField, which
 * stores the value and then applies the profile again if start-up is over. Compatibility mode and
 * the port limit each other, so changing either one is checked against the other first.
 */
#include "app/pages/settings/proxies_settings_page.h"

#include "app/config_compile/settings_overlay.h"
#include "app/desktop/transfer/local_address.h"
#include "app/models/patch_settings.h"
#include "app/pages/home/server_actions.h"
#include "app/pages/settings/port_field.h"
#include "app/pages/settings/upstream_proxy_page.h"
#include "app/shell/app.h"
#include "app/state/worker.h"
#include "app/ui_kit/choice_row.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// A member of the core's patch. A live update doesn't carry all that depends on it, such as the
// bind address, so the profile is applied again; before start-up has finished that is still to
// come.
template <typename T>
Binding<T> reappliedPatchField(App& app, T PatchDrovakConfig::*member) {
  // Reading passes straight through to the plain field; writing has the extra step.
  const Binding<T> field = app.state.patchDrovakConfig.field(member);
  return {[field] { return field.get(); },
          [field, &app](T value) {
            // Stored before the profile is applied again, so that applying it finds the new value.
            field.set(value);
            if (app.state.init.peek()) reapplyProfileQuietly(app);
          }};
}

// The stored port, whatever the proxy type. The sharing page shows the port really opened instead,
// which is "none" if there isn't one.
Text mixedPortText(const AppState& state) {
  return [&state] { return QString::number(state.patchDrovakConfig->mixedPort); };
}

// Shows where other devices reach the local proxy and with what login. Address, ports and tips are
// worked out from the state when asked for, so they follow the switches on this page and its
// parent.
class ProxySharingPage final : public TablePage {
 public:
  explicit ProxySharingPage(App& app) : TablePage(AppStrings::proxySharing()) {
    AppState& state = app.state;
    section().toggle("enable_sharing", AppStrings::enableSharing(),
                     reappliedPatchField(app, &PatchDrovakConfig::allowLan));

    // The ports that the local proxy really opens: one for both kinds, an HTTP one with SOCKS
    // above it in compatibility mode, or none with the proxy type None.
    const auto ports = [&state] {
      return withLocalProxyPorts(state.patchDrovakConfig.get(), state.appSetting.get());
    };
    // The mode being on isn't enough: with the proxy type None no SOCKS port is open, and the row
    // for it must stay hidden. With a mixed port of 7890 and the mode on, that row shows 7891.
    const auto compatible = [&state, ports] {
      return state.appSetting->compatibilityMode && ports().socksPort != 0;
    };
    // With no port open there is nothing to connect to, so the tip is left empty.
    TableSection& access = section({}, [&state, compatible] {
      if (localProxyPort(state.patchDrovakConfig.get(), state.appSetting.get()) == 0)
        return QString();
      return compatible() ? AppStrings::compatibilityModeTip() : AppStrings::proxyShareTip();
    });
    access.row("proxy_share_ip", "IP").detail([&state] { return state.localIp->value_or(""); });
    access.row("proxy_share_port", AppStrings::port()).detail([&state] {
      const int port = localProxyPort(state.patchDrovakConfig.get(), state.appSetting.get());
      return port == 0 ? AppStrings::none() : QString::number(port);
    });
    access.row("proxy_share_socks_port", AppStrings::socksPort())
        .detail([ports] { return QString::number(ports().socksPort); })
        .visibleWhen(compatible);
    // One binding serves as the switch and as the condition that shows the user and password rows,
    // so they appear as soon as it is turned on.
    const Binding<bool> needsLogin = state.appSetting.field(&AppSettingProps::proxyShareAuth);
    access.toggle("proxy_share_auth", AppStrings::authentication(), needsLogin);
    access.row("proxy_share_user", AppStrings::user())
        .detail(kShareUserName)
        .visibleWhen(needsLogin);
    // The password is there to be read, not typed: the input is made read-only, though the field
    // is bound to the setting like an editable one.
    access
        .field("proxy_share_password", AppStrings::password(),
               state.appSetting.field(&AppSettingProps::proxySharePassword),
               {.secret = true, .alignment = Qt::AlignRight, .color = ColorKey::detailLabelText})
        .visibleWhen(needsLogin)
        .input()
        ->setReadOnly(true);

    section({}, AppStrings::httpsDecryptTip())
        .toggle("https_decrypt", AppStrings::httpsDecrypt(),
                state.appSetting.field(&AppSettingProps::proxyShareHttpsDecrypt));

    // Looked up in a worker to keep the interface from waiting. If no address is found, the one
    // already in the state stays rather than being blanked.
    runInWorker(getLocalIp).then(this, [&state](const QString& address) {
      if (!address.isEmpty()) state.localIp.set(address);
    });
  }
};

// Compatibility mode opens SOCKS one port above the mixed one, so it can't come on over the last.
Binding<bool> compatibilityMode(App& app) {
  const Binding<bool> stored = app.state.appSetting.field(&AppSettingProps::compatibilityMode);
  return {[stored] { return stored.get(); },
          [stored, &app](bool on) {
            // The limit is asked of a copy with the new mode, since the stored settings would
            // still answer for the old one. With the port at 65535, SOCKS would need 65536, so
            // turning the mode on shows a message and stores nothing.
            AppSettingProps next = app.state.appSetting.peek();
            next.compatibilityMode = on;
            if (app.state.patchDrovakConfig.peek().mixedPort > highestMixedPort(next))
              return showResultHud(AppStrings::invalidValueTip(AppStrings::proxyPort()));
            stored.set(on);
          }};
}

// Asks for a new mixed port and stores it if it can be used. A cancelled dialog counts as empty
// text, which parses to no port, and so ends without a change, as do 0 and numbers above the
// limit.
void changeProxyPort(QObject* page, App& app) {
  showTextInputAlert(AppStrings::changeProxyPort(), {.field = portField(AppStrings::port())})
      .then(page, [&app](const std::optional<QString>& text) {
        const std::optional<int> port = parsePortText(text.value_or(""));
        if (!port || *port > highestMixedPort(app.state.appSetting.peek())) return;
        // Switched on, the system's proxy would follow the port to the program that holds it. The
        // core's own ports are free to it, the SOCKS one of compatibility mode among them.
        const auto [http, socks] =
            localProxyPorts(app.state.patchDrovakConfig.peek(), app.state.appSetting.peek());
        // The check is needed only while the proxy runs and the port really changes. With 7890 and
        // 7891 open in compatibility mode, entering 7891 skips it, because the port would be found
        // taken by the core itself.
        if (app.state.isStart.peek() && *port != app.state.patchDrovakConfig.peek().mixedPort &&
            *port != http && *port != socks) {
          if (const Status free = checkPortIsFree(*port); !free) return showResultHud(free.error());
        }
        // Set through the wrapper, so that the profile is applied again with the new port.
        reappliedPatchField(app, &PatchDrovakConfig::mixedPort).set(*port);
      });
}

}  // namespace

ProxiesSettingsPage::ProxiesSettingsPage(App& app) : TablePage(AppStrings::proxies()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  section(AppStrings::compatibilityMode(), AppStrings::compatibilityModeTip())
      .toggle("compatibility_mode", AppStrings::compatibilityMode(), compatibilityMode(app))
      .reports("设置", "兼容模式");
  section(AppStrings::proxySharing())
      .row("proxy_sharing", AppStrings::proxySharing())
      .reports("设置", "代理共享")
      .opens<ProxySharingPage>(app);
  section(AppStrings::frontProxy())
      .row("front_proxy", AppStrings::frontProxy())
      .opens<UpstreamProxyPage>(app);

  TableSection& local = section(AppStrings::proxySettings());
  addChoiceRow<LocalProxyType>(
      local, "proxy_type", AppStrings::proxyType(),
      {{LocalProxyType::http, "HTTP", {}, "http"},
       {LocalProxyType::none, "None", AppStrings::tunMode(), "none"}},
      settings.field(&AppSettingProps::localProxyType),
      {.header = AppStrings::proxyType(), .keyPrefix = "local_proxy_type_"});
  local.row("proxy_port", AppStrings::proxyPort())
      .detail(mixedPortText(app.state))
      .chevron()
      .reports("设置", "修改代理端口")
      .onTap([this, &app] { changeProxyPort(this, app); });
  // The addresses are just labels for the user; what is stored is the enum value.
  addChoiceRow<LocalProxyAddress>(
      local, "proxy_address", AppStrings::proxyAddress(),
      {{LocalProxyAddress::tun, "198.18.0.3", AppStrings::defaultTunHttpProxy(), "tun"},
       {LocalProxyAddress::loopback, "127.0.0.1", AppStrings::loopbackHttpProxy(), "loopback"}},
      settings.field(&AppSettingProps::localProxyAddress),
      {.header = AppStrings::proxyAddress(), .keyPrefix = "local_proxy_address_"});
}

}  // namespace kestrune::app
