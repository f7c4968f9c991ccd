/*
 * Brings the helper service to readiness and records the result as the TUN authorisation.
 * ensureTunAuthorization() asks ensureHelperService(), which pings once, launches the installer if
 * the helper is not ready, and then pings again until it is ready or the budget is spent. The code
 * that comes back keeps a helper that was ready already (none) apart from one installed just now
 * (success), because only the second calls for a restart of the core.
 */
#include "app/core_link/helper_setup.h"

#include <QElapsedTimer>

#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "app/state/qt_text.h"
#include "platform/elevation.h"
#include "platform/this_process.h"

namespace kestrune::app {
namespace {

constexpr int kReadyPings = 6;
// Six pings have five gaps between them, so the gaps take five of the default six seconds.
constexpr std::chrono::milliseconds kPingGap{1000};

bool launchElevated(const QString& program, const QString& argument) {
  const platform::ElevationResult result =
      platform::LaunchElevated(program.toStdString(), argument.toStdString());
  printLog(qformat("windows runas: {} {} resultCode:{}", program.toStdString(),
                   argument.toStdString(), result.code),
           LogLevel::warning);
  // Codes up to 32 are errors, as with the Windows ShellExecute call. True means that the
  // installer was launched, not that it has finished, hence the wait for readiness.
  return result.launched && result.code > 32;
}

}  // namespace

HelperSetup::HelperSetup(AppState& state, Notices& notices, WindowsHelperClient& client,
                         QString programFolder, Installer installer)
    : m_state(state),
      m_notices(notices),
      m_client(client),
      m_programFolder(std::move(programFolder)),
      m_installer(installer ? std::move(installer) : Installer(launchElevated)) {}

QString HelperSetup::servicePath() const {
  return m_programFolder + "/KestruneHelperService" + toQString(platform::ProgramSuffix());
}

bool HelperSetup::installHelperService(const QString& path) { return m_installer(path, "install"); }

Future<AuthorizeCode> HelperSetup::ensureHelperService() {
  return m_client.ping().then(
      this, [this](WindowsHelperReadiness readiness) -> Future<AuthorizeCode> {
        switch (readiness) {
          // No installation is tried here: without a valid digest the client sends no ping, so it
          // could not see the helper become ready.
          case WindowsHelperReadiness::manifestMissing:
            printLog(
                "Core manifest is missing or invalid; Helper service unavailable, falling back to "
                "direct Core",
                LogLevel::warning);
            m_notices.showFailure(AppStrings::helperCorruptTip());
            return readyFuture(AuthorizeCode::error);
          case WindowsHelperReadiness::ready:
            printLog("helper service is ready", LogLevel::info);
            return readyFuture(AuthorizeCode::none);
          case WindowsHelperReadiness::notReady:
            break;
        }
        printLog("helper service is unavailable, requesting elevated installation",
                 LogLevel::warning);
        if (!installHelperService(servicePath())) {
          printLog("failed to launch elevated helper installation", LogLevel::error);
          return readyFuture(AuthorizeCode::error);
        }
        return waitForHelperReady().then(this, [](bool ready) {
          if (ready) {
            printLog("helper service installation completed", LogLevel::info);
            return AuthorizeCode::success;
          }
          printLog("helper service did not become ready after installation", LogLevel::error);
          return AuthorizeCode::error;
        });
      });
}

Future<bool> HelperSetup::waitForHelperReady(std::chrono::milliseconds budget) {
  // Shared, because the pings go on after this call has returned and each step holds the clock.
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  return pingUntilReady(clock, budget, 1);
}

Future<bool> HelperSetup::pingUntilReady(std::shared_ptr<QElapsedTimer> clock,
                                         std::chrono::milliseconds budget, int attempt) {
  const auto remaining = [clock, budget] {
    return budget - std::chrono::milliseconds(clock->elapsed());
  };
  if (attempt > kReadyPings || remaining().count() <= 0) return readyFuture(false);
  // The ping gets just the time that is left, so a slow one can't overrun the budget.
  return m_client.ping(remaining(), false)
      .then(this, [=, this](WindowsHelperReadiness readiness) -> Future<bool> {
        if (readiness == WindowsHelperReadiness::ready) return readyFuture(true);
        const std::chrono::milliseconds left = remaining();
        if (left.count() <= 0 || attempt == kReadyPings) return readyFuture(false);
        // With 400 ms left the pause is 400 ms, and the next round then ends at its first check
        // without a ping.
        return delay(std::min(kPingGap, left)).then(this, [=, this] {
          return pingUntilReady(clock, budget, attempt + 1);
        });
      });
}

Future<bool> HelperSetup::ensureTunAuthorization(bool tunWanted) {
  if (!tunWanted || m_state.authorizedTunEnable.peek() != TunAuthorizationState::none) {
    return readyFuture(true);
  }
  // Set before the ping, so that a second call made meanwhile finds a decision and does not launch
  // another installer. If the helper can't be had, this value stays.
  m_state.authorizedTunEnable.set(TunAuthorizationState::unauthorized);
  return ensureHelperService().then(this, [this](AuthorizeCode code) {
    if (code == AuthorizeCode::error) return true;
    m_state.authorizedTunEnable.set(TunAuthorizationState::authorized);
    return code == AuthorizeCode::none;
  });
}

}  // namespace kestrune::app
