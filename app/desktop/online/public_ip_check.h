// Keeps `networkDetection` current: the address and country under which the machine reaches the
// internet. It asks whenever `checkIpNum` is counted up. UI thread only.
#pragma once

#include <span>

#include "app/core_link/app_http.h"
#include "app/state/debouncer.h"

namespace kestrune::app {

class PublicIpCheck : public QObject {
 public:
  PublicIpCheck(AppState& state, const AppHttpService& http,
                std::span<const outside::IpService> services);

 private:
  // What the machine reaches the internet by: another network has another direct address.
  using Network = std::tuple<QList<Connectivity>, std::optional<QString>, std::optional<QString>>;

  void runIpCheck();
  Network currentNetwork() const;

  AppState& m_state;
  const AppHttpService& m_http;
  const std::span<const outside::IpService> m_services;
  std::optional<bool> m_wasStarted;
  std::optional<Network> m_checkedNetwork;
  std::unique_ptr<QObject> m_check;  // replacing it silences the check before
  Debouncer m_debouncer;
};

}  // namespace kestrune::app
