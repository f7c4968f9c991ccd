// The running core's groups, each with its members: a tap selects one, and a button tests them all.
#pragma once

class QWidget;

namespace kestrune::app {

class App;
class Page;

Page* proxyGroupsPage(App& app);
// The same without a bar, for the home screen's pull-down panel.
QWidget* proxyGroupsView(App& app);

}  // namespace kestrune::app
