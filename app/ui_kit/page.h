// A screen: a navigation bar over a body. Most pages derive from TablePage.
//
// A page is built when it is opened and deleted when it is closed; its watchers and the
// continuations tied to it end with it. It hands a result to its opener through a callback. The
// opener lies below it and so outlives it.
#pragma once

#include <QStringList>
#include <chrono>

#include "app/state/future.h"
#include "app/ui_kit/navigation_bar.h"

namespace kestrune::app {

class Navigator;

class Page : public QWidget {
 public:
  explicit Page(Text title);

  NavigationBar& bar() { return *m_bar; }
  // Fills the page below the bar.
  void setBody(QWidget* body);
  void setBackground(Ink color);
  // A cross instead of the back arrow, which closes the whole presentation if the page is in one.
  void useCloseButton() { m_closeStyle = true; }
  // The "Save" button, with the key "save".
  PlainButton& addSaveAction(Callback onSave, Flag enabled = true);

  // Opens a page on top of this one, which takes ownership. The future ends when it has closed.
  Future<void> push(Page* page);
  // Leaves without asking, together with the pages on top of this one.
  void close();
  // What the back button and Escape do: ends a search, or else leaves if the guard agrees.
  void goBack();
  void guardLeaving(std::function<Future<bool>()> mayLeave) { m_mayLeave = std::move(mayLeave); }
  // The guard's answer, without leaving; true for a page without one.
  Future<bool> askToLeave() const { return m_mayLeave ? m_mayLeave() : readyFuture(true); }
  Future<void> closed() const { return m_closed.future(); }

  // Whether the page is on screen: on top, in the current tab, in a window that shows.
  const Readable<bool>& isCurrent() const { return m_current; }
  // While the page is current: runs `poll`, and again `interval` after each run has ended.
  void pollWhileCurrent(std::chrono::milliseconds interval, std::function<Future<void>()> poll);

  // Adds the search button ("search"), which turns the bar into a field ("search_field").
  void enableSearch();
  const Readable<QString>& searchText() const { return m_searchText; }
  void endSearch();
  // Filter tags, shown as removable chips under the bar.
  const Readable<QStringList>& tags() const { return m_tags; }
  void addTag(const QString& tag);

  virtual void scrollToTop();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  friend class Navigator;

  void leaveIfAllowed(Callback leave);
  Future<void> pollLoop(std::chrono::milliseconds interval, std::function<Future<void>()> poll);

  NavigationBar* m_bar;
  QVBoxLayout* m_layout;
  QWidget* m_body = nullptr;
  QWidget* m_tagRow = nullptr;
  QColor m_background;
  bool m_closeStyle = false;
  bool m_askingToLeave = false;
  int m_appearances = 0;
  std::function<Future<bool>()> m_mayLeave;
  Promise<void> m_closed;
  Observable<Icon> m_leaveIcon{Icon::none};
  Observable<bool> m_current;
  Observable<bool> m_searching;
  Observable<QString> m_searchText;
  Observable<QStringList> m_tags;
};

// Page::push() on the page around `from`: it slides in when the window is narrow, and fades in when
// it is wide.
Future<void> pushAdaptivePage(QWidget* from, Page* page);

// Asks the guard of every page under `root`, one after the other, before something that closes them
// all; true once each has agreed.
Future<bool> mayLeavePagesUnder(QWidget* root);

// Shows a page over the whole app: full size in a narrow window, as a sheet in a wide one. The
// pages that it pushes stay inside.
Future<void> presentPage(Page* page);

}  // namespace kestrune::app
