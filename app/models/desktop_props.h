// The smaller settings records: routing of the machine, appearance, window and hot keys.
#pragma once

#include <set>

#include "app/models/enums.h"
#include "app/models/qt_codecs.h"

namespace kestrune::app {

// The local names and private networks.
QStringList defaultBypassDomains();

struct AccessControlProps {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  QStringList acceptList;
  QStringList rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  bool operator==(const AccessControlProps&) const = default;
  static void Describe(FieldTable<AccessControlProps>& field);
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = false;
  bool allowBypass = true;
  bool dnsHijacking = false;
  bool enforceRoutes = false;
  bool includeAllNetworks = false;
  bool includeLocalNetworks = false;
  bool includeApns = false;
  bool includeCellularServices = false;
  AccessControlProps accessControlProps;

  bool operator==(const VpnProps&) const = default;
  static void Describe(FieldTable<VpnProps>& field);
};

struct NetworkProps {
  bool systemProxy = true;
  QStringList bypassDomain = defaultBypassDomains();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;

  bool operator==(const NetworkProps&) const = default;
  static void Describe(FieldTable<NetworkProps>& field);
};

struct TextScale {
  bool enable = false;
  double scale = 1.0;

  bool operator==(const TextScale&) const = default;
  static void Describe(FieldTable<TextScale>& field);
};

struct ThemeProps {
  AppThemeMode themeMode = AppThemeMode::light;
  TextScale textScale;
  bool traditionalStyle = false;
  QMap<QString, QString> colors;

  bool operator==(const ThemeProps&) const = default;
  static void Describe(FieldTable<ThemeProps>& field);
};

// In logical pixels. No size means that the geometry was never saved.
struct WindowProps {
  double width = 0;
  double height = 0;
  std::optional<double> top;
  std::optional<double> left;

  bool operator==(const WindowProps&) const = default;
  static void Describe(FieldTable<WindowProps>& field);
};

struct ProxiesStyleProps {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;

  bool operator==(const ProxiesStyleProps&) const = default;
  static void Describe(FieldTable<ProxiesStyleProps>& field);
};

struct HotKeyAction {
  HotAction action = HotAction::start;
  std::optional<int> key;  // the USB HID usage of the physical key
  std::set<KeyboardModifier> modifiers;

  bool operator==(const HotKeyAction&) const = default;
  static void Describe(FieldTable<HotKeyAction>& field);
};

}  // namespace kestrune::app
