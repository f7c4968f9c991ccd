#include "app/pages/home/fold_chooser_page.h"

#include "app/models/ids.h"
#include "app/pages/home/model/home_entries.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

FoldChooserPage::FoldChooserPage(AppState& state, QList<HomeFoldMember> members, Callback onFolded)
    : TablePage(AppStrings::newFold()),
      m_state(state),
      m_members(std::move(members)),
      m_onFolded(std::move(onFolded)) {
  const auto create = [this] { createFold(); };
  section(AppStrings::newFold())
      .field("fold_name", {}, m_name, {.placeholder = AppStrings::add(), .onSubmit = create})
      .leading(addCircleButton("fold_create", create), 10);

  const auto folds = [&state] { return state.appSetting->homeFolds; };
  TableSection& existing =
      section(AppStrings::folds()).visibleWhen([folds] { return !folds().isEmpty(); });
  existing.each(folds, [this, &existing](const HomeFold& fold, int index) {
    existing.row("fold_choice_" + QString::number(index), fold.name)
        .chevron()
        .onTap([this, id = fold.id] { addToFold(id); });
  });
}

void FoldChooserPage::createFold() {
  reportUsageEvent("首页", "创建文件夹");
  const QString name = m_name->trimmed();
  if (name.isEmpty()) return;
  const Result<qint64> id = nextId();
  if (!id) return showResultHud(id.error());
  finish(m_state.appSetting->homeFolds + QList{HomeFold{QString::number(*id), name, m_members}});
}

void FoldChooserPage::addToFold(const QString& id) {
  reportUsageEvent("首页", "加入文件夹");
  QList<HomeFold> folds = m_state.appSetting->homeFolds;
  for (HomeFold& fold : folds) {
    if (fold.id == id) fold = mergeFoldMembers(fold, m_members);
  }
  finish(folds);
}

void FoldChooserPage::finish(const QList<HomeFold>& folds) {
  close();
  saveHomeFolds(m_state, folds);
  m_onFolded();
}

}  // namespace kestrune::app
