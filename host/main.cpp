// The program that the user starts. Its arguments are links, such as "kestrune://connect".
#include <QApplication>
#include <QPalette>

#include "app/profiles/app_link/app_link.h"
#include "app/state/worker.h"
#include "app/window/desktop_services.h"
#include "app/window/launcher.h"
#include "platform/desktop/window_theme.h"
#include "platform/this_process.h"

int main(int argc, char** argv) {
  using namespace kestrune::app;

  kestrune::platform::RestrictLibrarySearch();
  prepareThreads();
  // A link is written by anybody, who may close the quotes around it in the command that opens it:
  // the toolkit then takes none of the arguments for its options, one of which loads its plugins
  // from any folder or share.
  QStringList arguments;
  for (const std::string& argument : kestrune::platform::OwnArguments())
    arguments.append(QString::fromStdString(argument));
  const bool forLink = isStartedForLink(arguments);
  int toolkitArgc = forLink ? 1 : argc;
  QApplication application(toolkitArgc, argv);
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
  launcher.launch(forLink ? arguments : QApplication::arguments().mid(1)).then(&launcher, [&] {
    kestrune::platform::FollowSystemTitleBar(launcher.window()->winId());
    desktop.emplace(launcher.app(), *launcher.window());
  });
  return QApplication::exec();
}
