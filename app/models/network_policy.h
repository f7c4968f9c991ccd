// What the settings say about the network that the machine is on.
#pragma once

#include "app/models/app_setting_props.h"

namespace kestrune::app {

ConnectPolicyDecision decideConnectPolicy(const AppSettingProps& settings,
                                          const QList<Connectivity>& networks,
                                          const std::optional<QString>& ssid);

// The scene for this Wi-Fi, else for any Wi-Fi or for cellular, else the default one.
std::optional<SceneProps> matchScene(const QList<SceneProps>& scenes,
                                     const QList<Connectivity>& networks,
                                     const std::optional<QString>& ssid);

bool isCellularOnly(const QList<Connectivity>& networks);

}  // namespace kestrune::app
