#include "app/pages/config/general_page.h"

#include "app/pages/config/config_document.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

Page* profileChoicePage(App& app, ConfigDocument& document, Binding<QString> include) {
  auto* page = new ChoicePage(AppStrings::profiles(), {.keyPrefix = "include_"});
  const auto offer = [&](const QString& key, const QString& label, const QString& name) {
    page->addChoice(key, label, include.get() == name, [include, name] { include.set(name); });
  };
  offer("none", AppStrings::none(), {});
  const QList<ConfigFileEntry>& files = app.configs.files()->files;
  if (files.size() > 1) page->startSection(AppStrings::profiles());
  for (const ConfigFileEntry& file : files) {
    if (&file != document.entry()) offer(file.name, file.name, file.name);
  }
  return page;
}

}  // namespace

void addItemList(TableSection& rows, const QString& key, Binding<QStringList> items) {
  rows.each([items] { return items.get(); },
            [&rows, key, items](const QString& item, int index) {
              const QString rowKey = qformat("{}_{}", key, index);
              auto* remove = new PlainButton(rowKey + "_remove", Icon::close, [items, index] {
                items.update([index](QStringList& all) { all.removeAt(index); });
              });
              remove->iconSize(14).color(kSecondaryGrey).tooltip(AppStrings::remove());
              rows.row(rowKey, item).titleSize(16).accessory(remove);
            });
  rows.addItemsRow(key, AppStrings::genSeparatedByCommas(),
                   [items](const QStringList& added) { items.set(items.get() + added); });
}

GeneralPage::GeneralPage(App& app, ConfigDocument& document)
    : TablePage(AppStrings::sectionGeneral()) {
  const auto rowKey = [](QString key) { return "general_" + key.replace(u'-', u'_'); };
  const auto addSwitch = [&](TableSection& rows, const char* key, const QString& title,
                             bool whenAbsent) {
    rows.toggle(rowKey(key), title,
                document.generalValue(key).map(
                    [whenAbsent](const QString& text) { return parseBoolOption(text, whenAbsent); },
                    [](bool on) { return QString(on ? "true" : "false"); }));
  };
  const auto addList = [&](const char* key, const QString& header, const QString& footer) {
    addItemList(section(header, footer), rowKey(key),
                document.generalValue(key).map(
                    splitCommaList, [](const QStringList& items) { return items.join(", "); }));
  };

  const Binding<QString> include = document.generalValue("include");
  section()
      .row("general_include", AppStrings::genIncludeConfig())
      .detail([include] { return include.get().isEmpty() ? AppStrings::none() : include.get(); })
      .opens([&app, &document, include] { return profileChoicePage(app, document, include); });
  TableSection& ipv6 = section({}, AppStrings::genIpv6Footer());
  addSwitch(ipv6, "ipv6", AppStrings::genEnableIpv6(), false);
  addSwitch(ipv6, "prefer-ipv6", AppStrings::genPreferIpv6(), false);
  addSwitch(section({}, AppStrings::genPrivateIpAnswerFooter()), "private-ip-answer",
            AppStrings::genPrivateIpAnswer(), true);

  addList("dns-server", AppStrings::genDnsOverride(), AppStrings::genDnsOverrideFooter());
  addList("fallback-dns-server", AppStrings::genFallbackDns(), AppStrings::genFallbackDnsFooter());
  addList("always-real-ip", AppStrings::genAlwaysRealIp(), AppStrings::genAlwaysRealIpFooter());
  addList("hijack-dns", AppStrings::genHijackDns(), AppStrings::genHijackDnsFooter());
  addList("skip-proxy", AppStrings::genSkipProxy(), AppStrings::genSkipProxyFooter());
  addList("tun-excluded-routes", AppStrings::genTunExcludedRoutes(),
          AppStrings::genTunExcludedRoutesFooter());
  addList("tun-included-routes", AppStrings::genTunIncludedRoutes(),
          AppStrings::genTunIncludedRoutesFooter());
}

}  // namespace kestrune::app
