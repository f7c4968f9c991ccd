// The app's settings that reach the engine through its configuration: UDP policy, the listeners'
// address and login, the TLS fingerprint, the upstream proxy and the tailnet.
#pragma once

#include "app/config_compile/config_map.h"
#include "app/models/app_setting_props.h"
#include "app/models/patch_config.h"
#include "base/result.h"

namespace kestrune::app {

inline constexpr char kShareUserName[] = "share";

// Fails rather than leave a port open that is to have a login.
Status applyAppSettingsToConfig(ValueMap& config, const AppSettingProps& settings, bool allowLan);

// Has every server dialled through the upstream proxy, if there is one. The last step that may
// touch the proxies, so that none is added behind its back.
void routeProxiesThroughFrontProxy(ValueMap& config, const FrontProxyProps& front);

// Whether the upstream proxy is on and has an address and a port.
bool isFrontProxyUsable(const FrontProxyProps& front);
// Whether it is one of the listeners that these ports open on this machine, through which every
// connection would come back to the core and go out to it again without end.
bool isOwnLocalProxy(const FrontProxyProps& front, const PatchDrovakConfig& ownPorts);

// "*", or the one address that the listeners take connections on.
QString coreBindAddress(const AppSettingProps& settings, bool allowLan);

// The engine's name for a fingerprint of the settings.
std::string clientFingerprintOf(const QString& fingerprint);

// The ports and ranges of a list such as "53, 443; 1000-2000", ascending and merged.
Texts parsePortList(const QString& text);
Texts udpPolicyRules(const AppSettingProps& settings);

}  // namespace kestrune::app
