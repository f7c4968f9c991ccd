// Puts profiles and servers into a new fold of the home list, or into one that exists.
#pragma once

#include "app/models/app_state.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class FoldChooserPage : public TablePage {
 public:
  FoldChooserPage(AppState& state, QList<HomeFoldMember> members, Callback onFolded);

 private:
  void createFold();
  void addToFold(const QString& id);
  void finish(const QList<HomeFold>& folds);

  AppState& m_state;
  QList<HomeFoldMember> m_members;
  Callback m_onFolded;
  Observable<QString> m_name;
};

}  // namespace kestrune::app
