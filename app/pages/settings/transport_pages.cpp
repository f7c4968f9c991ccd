#include "app/pages/settings/transport_pages.h"

#include <climits>

#include "app/shell/app.h"
#include "app/ui_kit/choice_row.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

std::vector<Choice<TlsImplementation>> tlsImplementationChoices() {
  using enum TlsImplementation;
  return {{openssl, "OpenSSL", AppStrings::tlsOpenSslDesc(), enumName(openssl)},
          {secureTransport, "SecureTransport", AppStrings::tlsSecureTransportDesc(),
           enumName(secureTransport)},
          {network, "Network", AppStrings::tlsNetworkDesc(), enumName(network)}};
}

std::vector<Choice<QString>> fingerprintChoices() {
  const QStringList postQuantum = {"Safari26_3", "Chrome120", "Chrome140", "Firefox148"};
  std::vector<Choice<QString>> choices;
  for (const QString name : kTcpFingerprints) {
    choices.push_back(
        {name, name, postQuantum.contains(name) ? AppStrings::fingerprintPqSupport() : QString()});
  }
  return choices;
}

// A setting's field stands where other rows have their detail.
FieldOptions asDetail(FieldOptions options = {}) {
  options.alignment = Qt::AlignRight;
  options.color = ColorKey::detailLabelText;
  return options;
}

}  // namespace

TunnelPage::TunnelPage(App& app) : TablePage(AppStrings::tunnel()) {
  const auto addSwitch = [&](const QString& key, bool VpnProps::*member, const QString& title,
                             const QString& tip, const QString& header = {}) {
    section(header.isEmpty() ? title : header, tip)
        .toggle(key, title, app.state.vpnSetting.field(member))
        .reports("设置", title);
  };
  addSwitch("enforce_routes", &VpnProps::enforceRoutes, AppStrings::enforceRoutes(),
            AppStrings::enforceRoutesTip());
  addSwitch("include_all_networks", &VpnProps::includeAllNetworks, AppStrings::includeAllNetworks(),
            AppStrings::includeAllNetworksTip());
  addSwitch("include_local_networks", &VpnProps::includeLocalNetworks,
            AppStrings::includeLocalNetworks(), AppStrings::includeLocalNetworksTip());
  addSwitch("include_apns", &VpnProps::includeApns, AppStrings::includeApns(),
            AppStrings::includeApnsTip(), AppStrings::includeApnsHeader());
  addSwitch("include_cellular_services", &VpnProps::includeCellularServices,
            AppStrings::includeCellularServices(), AppStrings::includeCellularServicesTip());
}

TcpPage::TcpPage(App& app) : TablePage(AppStrings::tcp()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  TableSection& tls = section(AppStrings::tls());
  addChoiceRow(
      tls, "tcp_tls", AppStrings::tls(), tlsImplementationChoices(),
      settings.field(&AppSettingProps::tlsImplementation),
      {.keyPrefix = "tls_implementation_", .usageCategory = "设置", .usageAction = "选择TLS实现"});
  addChoiceRow(
      tls, "tcp_fingerprint", AppStrings::fingerprint(), fingerprintChoices(),
      settings.field(&AppSettingProps::tcpFingerprint),
      {.keyPrefix = "tcp_fingerprint_", .usageCategory = "设置", .usageAction = "选择TCP指纹"});
  addNumberChoiceRow(section(AppStrings::maxReadLength()), "tcp_max_read_length",
                     AppStrings::maxReadLength(), kTcpMaxReadLengths,
                     settings.field(&AppSettingProps::tcpMaxReadLength),
                     {.footer = AppStrings::maxReadLengthTip(),
                      .keyPrefix = "tcp_max_read_",
                      .usageCategory = "设置",
                      .usageAction = "选择最大读取长度"});
}

UdpPage::UdpPage(App& app) : TablePage(AppStrings::udp()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  section({}, AppStrings::udpForwardingTip())
      .toggle("udp_forwarding", AppStrings::udpForwarding(),
              settings.field(&AppSettingProps::udpForwarding))
      .reports("设置", "UDP转发");
  section({}, AppStrings::udpDisableStunTip())
      .toggle("udp_disable_stun", AppStrings::udpDisableStun(),
              settings.field(&AppSettingProps::udpDisableStun))
      .reports("设置", "禁用STUN");
  section({}, AppStrings::udpAllowedPortsTip())
      .field("udp_allowed_ports", AppStrings::udpAllowedPorts(),
             trimmedText(settings.field(&AppSettingProps::udpAllowedPorts)), asDetail());
  section({}, AppStrings::udpTimeoutTip())
      .field("udp_timeout", AppStrings::timeout(),
             numberText(settings.field(&AppSettingProps::udpTimeout), 1, INT_MAX),
             asDetail({.digitsOnly = true, .maxLength = 10}));
  section({}, AppStrings::udpRelayProtocolsTip());
}

TailscalePage::TailscalePage(App& app) : TablePage(AppStrings::tailscale()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  section({}, AppStrings::tailscaleEnableTip())
      .toggle("tailscale_enabled", AppStrings::enable(),
              settings.field(&AppSettingProps::tailscaleEnabled))
      .reports("设置", "Tailscale");
  section({}, AppStrings::tailscaleAuthKeyTip())
      .field("tailscale_auth_key", AppStrings::tailscaleAuthKey(),
             trimmedText(settings.field(&AppSettingProps::tailscaleAuthKey)),
             asDetail({.placeholder = "tskey-auth-", .secret = true, .maxLength = 512}));
  section({}, AppStrings::tailscaleControlUrlTip())
      .field("tailscale_control_url", AppStrings::tailscaleControlUrl(),
             trimmedText(settings.field(&AppSettingProps::tailscaleControlUrl)),
             asDetail({.maxLength = 2048}));
  section({}, AppStrings::tailscaleExitNodeTip())
      .field("tailscale_exit_node", AppStrings::tailscaleExitNode(),
             trimmedText(settings.field(&AppSettingProps::tailscaleExitNode)),
             asDetail({.placeholder = AppStrings::optionalTip(), .maxLength = 512}));
  section({}, AppStrings::tailscaleAlwaysDerpTip())
      .toggle("tailscale_always_derp", AppStrings::tailscaleAlwaysDerp(),
              settings.field(&AppSettingProps::tailscaleAlwaysDerp))
      .reports("设置", "始终DERP");
  section({}, AppStrings::tailscaleTrademark()).centerFooter();
  section({}, AppStrings::tailscaleDisclaimer()).centerFooter();
}

}  // namespace kestrune::app
