// A stack of pages, of which the top one shows. Each tab has one, and so has each presented page.
#pragma once

#include <vector>

#include "app/ui_kit/page.h"

namespace kestrune::app {

class Navigator : public QWidget {
 public:
  // With a `rootLeaveIcon` the first page can be left too, which closes the layer around.
  explicit Navigator(Page* root, Icon rootLeaveIcon = Icon::none);
  ~Navigator() override;

  Page* top() const { return m_pages.back(); }
  bool canPop() const { return m_pages.size() > 1; }

  void push(Page* page);
  // Closes `page` and those on top of it.
  void remove(Page* page);
  void popToRoot();

  // Whether the top page has more below what shows.
  const Readable<bool>& contentContinues() const { return m_contentContinues; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void adopt(Page* page, Icon leaveIcon);
  void focusTop();
  void showTop(const QPixmap& before, bool forward);

  std::vector<Page*> m_pages;
  bool m_leavable;
  double m_swiped = 0;
  Observable<bool> m_contentContinues;
  std::unique_ptr<QObject> m_scrollWatch;
};

}  // namespace kestrune::app
