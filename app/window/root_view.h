// The tabs' pages above the tab bar. A tab is built when it is first shown, and then keeps its own
// history. The key of its button is "tab_" and its label's name.
#pragma once

#include <QWidget>
#include <map>

#include "app/state/observable.h"
#include "app/window/tabs.h"

namespace kestrune::app {

class Column;
class Navigator;

class RootView : public QWidget {
 public:
  explicit RootView(App& app);

  // Goes to the tab, to its first page, and to the top of that.
  void showMainPage(PageLabel label);

 private:
  void showTab(PageLabel label);
  void onTabSelected(const Tab& tab);

  App& m_app;
  Column* m_column;
  std::map<PageLabel, Navigator*> m_navigators;
  Observable<Navigator*> m_shown;
};

}  // namespace kestrune::app
