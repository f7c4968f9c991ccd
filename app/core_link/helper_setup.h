// Making sure that the helper service is there before TUN mode is switched on: a ping, an
// installation with the administrator's rights where it does not answer, and a wait for it to
// come up; and the record of whether TUN mode is authorised. UI thread only.
#pragma once

#include <QObject>

#include "app/core_link/helper_client.h"
#include "app/models/app_state.h"
#include "app/models/notices.h"

namespace kestrune::app {

KESTRUNE_ENUM(AuthorizeCode, none, success, error)

class HelperSetup : public QObject {
 public:
  // Launches the program elevated with the one argument, and gives whether it was launched.
  using Installer = std::function<bool(const QString& program, const QString& argument)>;

  HelperSetup(AppState& state, Notices& notices, WindowsHelperClient& client, QString programFolder,
              Installer installer = {});

  Future<AuthorizeCode> ensureHelperService();
  bool installHelperService(const QString& path);
  // Up to six pings within six seconds.
  Future<bool> waitForHelperReady(std::chrono::milliseconds budget = std::chrono::seconds(6));
  // False exactly when the helper was installed during this call: the caller then restarts the
  // core, through the helper, instead of applying its change.
  Future<bool> ensureTunAuthorization(bool tunWanted);

  QString servicePath() const;

 private:
  Future<bool> pingUntilReady(std::shared_ptr<QElapsedTimer> clock,
                              std::chrono::milliseconds budget, int attempt);

  AppState& m_state;
  Notices& m_notices;
  WindowsHelperClient& m_client;
  const QString m_programFolder;
  Installer m_installer;
};

}  // namespace kestrune::app
