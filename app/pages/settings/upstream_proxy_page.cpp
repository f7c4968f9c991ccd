#include "app/pages/settings/upstream_proxy_page.h"

#include "app/config_compile/settings_overlay.h"
#include "app/models/patch_settings.h"
#include "app/pages/settings/port_field.h"
#include "app/shell/app.h"
#include "app/ui_kit/choice_row.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

UpstreamProxyPage::UpstreamProxyPage(App& app)
    : TablePage(AppStrings::frontProxy()),
      m_app(app),
      m_stored(app.state.appSetting.field(&AppSettingProps::frontProxy)),
      m_draft(m_stored.get()) {
  bar().addAction("front_proxy_save", Icon::check, AppStrings::save(),
                  [this] { saveFrontProxy(); });
  section().toggle("enable_front_proxy", AppStrings::enableFrontProxy(),
                   m_draft.field(&FrontProxyProps::enabled));

  TableSection& form = section();
  addChoiceRow<FrontProxyType>(form, "front_proxy_type", AppStrings::type(),
                               {{FrontProxyType::http, "HTTP", {}, "http"},
                                {FrontProxyType::socks5, "SOCKS5", {}, "socks5"}},
                               m_draft.field(&FrontProxyProps::type),
                               {.keyPrefix = "front_proxy_type_"});
  const auto addField = [&](const QString& name, const QString& title, Binding<QString> value,
                            FieldOptions options) {
    form.field("front_proxy_" + name, title, std::move(value), std::move(options)).titleWidth(96);
  };
  addField("address", AppStrings::address(), trimmedText(m_draft.field(&FrontProxyProps::address)),
           {.placeholder = "IP"});
  addField("port", AppStrings::port(), trimmedText(m_draft.field(&FrontProxyProps::port)),
           portField(AppStrings::requiredPortTip()));
  addField("user", AppStrings::user(), trimmedText(m_draft.field(&FrontProxyProps::username)),
           {.placeholder = AppStrings::optionalTip()});
  addField("password", AppStrings::password(), m_draft.field(&FrontProxyProps::password),
           {.placeholder = AppStrings::optionalTip(), .secret = true});
}

void UpstreamProxyPage::saveFrontProxy() {
  const FrontProxyProps proxy = m_draft.peek();
  // Traffic would go around a proxy that the user takes to be on.
  if (proxy.enabled && proxy.address.trimmed().isEmpty())
    return showResultHud(AppStrings::emptyTip(AppStrings::address()));
  if (proxy.enabled && !parsePortText(proxy.port)) return showResultHud(AppStrings::portRangeTip());
  // Every connection would come back to the core and go out to it again, without end.
  if (proxy.enabled && isOwnProxy(proxy)) return showResultHud(AppStrings::portConflictTip());
  m_stored.set(proxy);
  close();
}

bool UpstreamProxyPage::isOwnProxy(const FrontProxyProps& proxy) const {
  const AppState& state = m_app.state;
  return isOwnLocalProxy(
      proxy, withLocalProxyPorts(state.patchDrovakConfig.peek(), state.appSetting.peek()));
}

}  // namespace kestrune::app
