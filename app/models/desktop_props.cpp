#include "app/models/desktop_props.h"

namespace kestrune::app {

QStringList defaultBypassDomains() {
  QStringList patterns = {"localhost", "*.local", "127.*", "10.*"};
  for (int second = 16; second <= 31; ++second) patterns << QString("172.%1.*").arg(second);
  return patterns << "192.168.*";
}

void AccessControlProps::Describe(FieldTable<AccessControlProps>& field) {
  field("enable", &AccessControlProps::enable);
  field("mode", &AccessControlProps::mode);
  field("acceptList", &AccessControlProps::acceptList);
  field("rejectList", &AccessControlProps::rejectList);
  field("sort", &AccessControlProps::sort);
  field("isFilterSystemApp", &AccessControlProps::isFilterSystemApp);
  field("isFilterNonInternetApp", &AccessControlProps::isFilterNonInternetApp);
}

void VpnProps::Describe(FieldTable<VpnProps>& field) {
  field("enable", &VpnProps::enable);
  field("systemProxy", &VpnProps::systemProxy);
  field("ipv6", &VpnProps::ipv6);
  field("allowBypass", &VpnProps::allowBypass);
  field("dnsHijacking", &VpnProps::dnsHijacking);
  field("enforceRoutes", &VpnProps::enforceRoutes);
  field("includeAllNetworks", &VpnProps::includeAllNetworks);
  field("includeLocalNetworks", &VpnProps::includeLocalNetworks);
  field("includeApns", &VpnProps::includeApns);
  field("includeCellularServices", &VpnProps::includeCellularServices);
  field("accessControlProps", &VpnProps::accessControlProps);
}

void NetworkProps::Describe(FieldTable<NetworkProps>& field) {
  field("systemProxy", &NetworkProps::systemProxy);
  field("bypassDomain", &NetworkProps::bypassDomain);
  field("routeMode", &NetworkProps::routeMode);
  field("autoSetSystemDns", &NetworkProps::autoSetSystemDns);
  field("appendSystemDns", &NetworkProps::appendSystemDns);
}

void TextScale::Describe(FieldTable<TextScale>& field) {
  field("enable", &TextScale::enable);
  field("scale", &TextScale::scale);
}

void ThemeProps::Describe(FieldTable<ThemeProps>& field) {
  // A mode that this build does not know falls back alone, and the user's colours stay.
  field("themeMode", &ThemeProps::themeMode, kIgnoreError);
  field("textScale", &ThemeProps::textScale);
  field("traditionalStyle", &ThemeProps::traditionalStyle);
  field("colors", &ThemeProps::colors);
}

void WindowProps::Describe(FieldTable<WindowProps>& field) {
  field("width", &WindowProps::width);
  field("height", &WindowProps::height);
  field("top", &WindowProps::top);
  field("left", &WindowProps::left);
}

void ProxiesStyleProps::Describe(FieldTable<ProxiesStyleProps>& field) {
  field("type", &ProxiesStyleProps::type);
  field("sortType", &ProxiesStyleProps::sortType);
  field("layout", &ProxiesStyleProps::layout);
  field("iconStyle", &ProxiesStyleProps::iconStyle);
  field("cardType", &ProxiesStyleProps::cardType);
}

void HotKeyAction::Describe(FieldTable<HotKeyAction>& field) {
  field("action", &HotKeyAction::action, kRequired);
  field("key", &HotKeyAction::key);
  field("modifiers", &HotKeyAction::modifiers);
}

}  // namespace kestrune::app
