// Works a window as a person would, by the keys of its controls and with real input events.
//
//   Stage stage;
//   stage.setContent(new Navigator(new TcpPage(app)));
//   WindowDriver window(stage);
//   window.click("tcp_fingerprint");
//   window.click("tcp_fingerprint_Chrome120");
//   EXPECT_TRUE(window.sees("Chrome120"));
//
// Every call first waits for its control to show in the top layer, and scrolls to it. If it never
// does, the test ends with a list of the keys that were there. Animations are off.
#pragma once

#include <QWidget>

#include "app/ui_kit/navigator.h"
#include "app/ui_kit/stage.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::test {

class WindowDriver {
 public:
  // Shows the window, at the app's default size.
  explicit WindowDriver(QWidget& window);

  QWidget* find(const QString& key);
  // These two do not wait.
  bool has(const QString& key);
  QStringList keys();

  // Like a person, it first clicks a result toast away and waits for a progress toast to end.
  void click(const QString& key);
  void rightClick(const QString& key);
  // Drags from the middle of the control.
  void drag(const QString& key, QPoint by);
  // Replaces the text of a field.
  void type(const QString& key, const QString& text);
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {});
  // Answers the open file dialog.
  void chooseFile(const QString& path);

  // A field's text; else the control's title or label.
  QString text(const QString& key);
  // A row's subtitle and detail, with a line break between them if it has both.
  QString detail(const QString& key);
  // Whether a switch is on, or a row has its check mark.
  bool isOn(const QString& key);
  // The title of the page on top.
  QString title() { return text("navigation_bar"); }
  // Whether some control comes to show a text that contains this one.
  [[nodiscard]] bool sees(const QString& text);
  [[nodiscard]] bool waitUntilGone(const QString& key);

  void resize(int width, int height);
  // Saves the window narrow and wide, light and dark, as NAME_WIDTH_SCHEME.png in the folder that
  // KESTRUNE_SCREENSHOTS names; nothing without that variable.
  void screenshot(const QString& name);

 private:
  QList<QWidget*> reachableWidgets();
  QWidget* lookUp(const QString& key);
  // Where to click, once nothing covers the control.
  QPoint aimAt(const QString& key);

  QWidget& m_window;
};

}  // namespace kestrune::test
