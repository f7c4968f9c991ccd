#include "app/desktop/online/public_ip_check.h"

#include "app/desktop/online/first_answer.h"
#include "app/models/app_log.h"
#include "app/state/qt_text.h"

namespace kestrune::app {

using namespace std::chrono_literals;

PublicIpCheck::PublicIpCheck(AppState& state, const AppHttpService& http,
                             std::span<const outside::IpService> services)
    : m_state(state), m_http(http), m_services(services) {
  watch(
      this, [this] { return std::pair(m_state.init.get(), m_state.checkIpNum.get()); },
      [this] {
        m_debouncer.call(
            "checkIp", [this] { runIpCheck(); }, 300ms);
      });
}

PublicIpCheck::Network PublicIpCheck::currentNetwork() const {
  return {m_state.currentConnectivities.peek(), m_state.currentSSID.peek(), m_state.localIp.peek()};
}

void PublicIpCheck::runIpCheck() {
  const bool started = m_state.isStart.peek();
  const Network network = currentNetwork();
  const bool directAddressKnown = !started && m_wasStarted == false &&
                                  m_checkedNetwork == network &&
                                  m_state.networkDetection.peek().ipInfo;
  if (!m_state.init.peek() || directAddressKnown) return;
  m_wasStarted = started;
  m_checkedNetwork = network;
  m_check = std::make_unique<QObject>();
  printLog("checkIp start");
  m_state.networkDetection.set({});

  const auto ask = [this](QObject* owner, const outside::IpService& service) {
    return m_http.lookupIpInfo(owner, service, 10s).onError(owner, [](const Error& error) {
      printLog("checkIp error " + toQString(error), LogLevel::warning);
    });
  };
  firstAnswer<IpInfo>(m_check.get(), m_services, ask)
      .onResult(m_check.get(), [this](const Result<IpInfo>& found) {
        printLog("checkIp res: " + (found ? found->countryCode : "none"));
        if (found) return m_state.networkDetection.set({false, *found});
        // A failure is usually a switch under way, whose own check follows: don't flicker.
        delay(2s).then(m_check.get(),
                       [this] { m_state.networkDetection.set({.isLoading = false}); });
      });
}

}  // namespace kestrune::app
