// The one place where the app is tied to the desktop around it.
#pragma once

namespace kestrune::app {

class App;
class MainWindow;

// Once, when the window exists. The services live as long as it does.
void connectDesktopServices(App& app, MainWindow& window);

}  // namespace kestrune::app
