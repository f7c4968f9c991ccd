// The program that the user starts. Its arguments are links, such as "kestrune://connect".
#include <QApplication>
#include <QPalette>

#include "app/state/worker.h"
#include "app/window/desktop_services.h"
#include "app/window/launcher.h"
#include "platform/desktop/window_theme.h"
#include "platform/this_process.h"

int main(int argc, char** argv) {
  using namespace kestrune::app;

  kestrune::platform::RestrictLibrarySearch();
  prepareThreads();
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kestrune");
  QApplication::setDesktopFileName("kestrune");
  QApplication::setQuitOnLastWindowClosed(false);

  // Quitting has a time limit, so nothing may hold the exit up: not even a destructor.
  Launcher launcher(AppPaths::standard(), kestrune::platform::ExitNow);
  // Until the app's theme replaces it, the look is the desktop's.
  const bool dark = kestrune::platform::SystemPrefersDark().value_or(
      QApplication::palette().color(QPalette::Window).lightness() < 128);
  launcher.app().state.systemBrightness.set(dark ? Brightness::dark : Brightness::light);

  std::optional<DesktopServices> desktop;
  launcher.launch(QApplication::arguments().mid(1)).then(&launcher, [&] {
    kestrune::platform::FollowSystemTitleBar(launcher.window()->winId());
    desktop.emplace(launcher.app(), *launcher.window());
  });
  return QApplication::exec();
}
