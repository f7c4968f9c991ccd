// Acts on the links by which other programs drive the app.
#pragma once

#include <QString>

#include "app/state/future.h"

namespace kestrune::app {

class App;
class MainWindow;

// Waits for start-up to finish, and asks before it brings anything in from outside. A text that is
// no link of ours is dropped.
Future<void> handleAppLink(MainWindow* window, App& app, QString link);

}  // namespace kestrune::app
