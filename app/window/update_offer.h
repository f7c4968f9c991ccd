// The user's side of updating: the check, the offer, the download and the hand-over to the package.
#pragma once

#include "app/desktop/online/update_checker.h"

namespace kestrune::app {

class App;
class MainWindow;

class UpdateOffer : public QObject {
 public:
  UpdateOffer(App& app, MainWindow& window, UpdateChecker& checker);

  // An interactive check tells its outcome whatever that is. One that comes while another runs,
  // its offer included, is dropped.
  void checkForUpdates(bool interactive);

 private:
  Future<void> runCheck(bool interactive);
  Future<void> offerUpdate(UpdateInfo info, bool interactive);
  // Nothing when the offer was closed without a choice.
  Future<std::optional<bool>> ask(const UpdateInfo& info);
  Future<void> install(UpdateInfo info);

  App& m_app;
  MainWindow& m_window;
  UpdateChecker& m_checker;
  bool m_checkRunning = false;
};

}  // namespace kestrune::app
