/*
 * Drives the app's window as a user would, through mouse and key events sent to the window, and
 * reads back what its widgets show. Controls go by their object names: lookUp searches once among
 * the widgets that can be reached, find repeats that until the control appears or throws, and
 * aimAt turns it into a point to click. Actions end with settle, so that the next step finds their
 * effects done. The class works on the UI thread and runs the events itself.
 */
#include "tests/support/window/window_driver.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QtTest/QTest>
#include <stdexcept>

#include "app/ui_kit/hud.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/table_cell.h"
#include "app/ui_kit/theme.h"

namespace kestrune::test {
namespace {

// Handling one event may post others, hence several rounds. Widgets given to deleteLater are
// deleted explicitly, since processEvents leaves them be while no event loop runs; otherwise
// searches could still find them.
void settle() {
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QString textOf(const QWidget* widget) {
  if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return line->text();
  if (const auto* area = qobject_cast<const QPlainTextEdit*>(widget)) return area->toPlainText();
  return widget->accessibleName();
}

}  // namespace

WindowDriver::WindowDriver(QWidget& window) : m_window(window) {
  app::setAnimationsEnabled(false);
  // Qt's own dialogs are widgets, which chooseFile can find and fill in; the system's are not.
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  if (!window.isVisible()) window.resize(507, 754);
  window.show();
  window.activateWindow();
  // Keys and focus go to the active window, so nothing is sent before the system has made it so.
  EXPECT_TRUE(eventually([&] { return window.isActiveWindow(); }));
  settle();
}

// Gives the visible widgets that a user could get at. While layers are open, only the contents of
// the last visible one count, so that a control covered by a sheet isn't found. The hud is added
// by itself, since it is the layer's sibling and not among its children.
QList<QWidget*> WindowDriver::reachableWidgets() {
  settle();
  QWidget* top = &m_window;
  QList<QWidget*> widgets;
  for (QWidget* child : app::Stage::current()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isVisible()) continue;
    if (dynamic_cast<app::Layer*>(child) != nullptr) top = child;
    if (child->objectName() == "hud") widgets.append(child);
  }
  widgets += top->findChildren<QWidget*>();
  widgets.removeIf([](const QWidget* widget) { return !widget->isVisible(); });
  return widgets;
}

QWidget* WindowDriver::lookUp(const QString& key) {
  const auto search = [&]() -> QWidget* {
    for (QWidget* widget : reachableWidgets()) {
      if (widget->objectName() == key) return widget;
    }
    return nullptr;
  };
  if (QWidget* found = search()) return found;
  // A list builds only the rows in view.
  for (QWidget* widget : reachableWidgets()) {
    auto* list = dynamic_cast<app::ListView*>(widget);
    // Scrolling builds the row, so the search runs afresh. This moves the list even when it is
    // only has that asks.
    if (list != nullptr && list->scrollTo(key)) return search();
  }
  return nullptr;
}

QWidget* WindowDriver::find(const QString& key) {
  QWidget* found = nullptr;
  if (!eventually([&] { return (found = lookUp(key)) != nullptr; })) {
    screenshot("missing_" + key);
    // What stands in the way, such as the words of an alert.
    QStringList shown;
    for (const QWidget* widget : reachableWidgets()) {
      if (const QString text = textOf(widget); !text.isEmpty()) shown << text;
    }
    // Throws instead of giving null, so callers use the result of find unchecked.
    throw std::runtime_error(
        ("no control '" + key + "' among: " + keys().join(' ') + " showing: " + shown.join(" | "))
            .toStdString());
  }
  return found;
}

bool WindowDriver::has(const QString& key) { return lookUp(key) != nullptr; }

QStringList WindowDriver::keys() {
  QStringList keys;
  for (const QWidget* widget : reachableWidgets()) {
    // Qt names the inner parts of its own widgets with "qt_", which would only clutter the list.
    if (!widget->objectName().isEmpty() && !widget->objectName().startsWith("qt_"))
      keys.append(widget->objectName());
  }
  return keys;
}

QPoint WindowDriver::aimAt(const QString& key) {
  // A hud could cover the control and take the click, so it is waited for and removed, unless it
  // is itself the target.
  if (key != "hud") {
    EXPECT_TRUE(eventually([] { return !app::isHudBusy(); }));
    app::removeCurrentHud();
  }
  const QWidget* control = find(key);
  if (auto* area = app::enclosing<QAbstractScrollArea>(control)) {
    const int y = control->mapTo(area, control->rect().center()).y();
    QScrollBar* bar = area->verticalScrollBar();
    // Brings a control at or beyond the area's edge to its middle: in an area 400 high, a centre
    // at 650 moves the bar by 650 - 200 = 450. The bar stops at its own limits, so the control may
    // end up off the middle.
    if (y < 4 || y > area->height() - 4) bar->setValue(bar->value() + y - area->height() / 2);
  }
  // Mapped only now, since scrolling has moved the control.
  return control->mapTo(&m_window, control->rect().center());
}

void WindowDriver::click(const QString& key) {
  // Sent to the window and not to the control, so that whatever lies on top at that point gets the
  // click, as with a real mouse.
  QTest::mouseClick(m_window.windowHandle(), Qt::LeftButton, {}, aimAt(key));
  settle();
}

void WindowDriver::rightClick(const QString& key) {
  QTest::mouseClick(m_window.windowHandle(), Qt::RightButton, {}, aimAt(key));
  settle();
}

void WindowDriver::drag(const QString& key, QPoint by) {
  const QPoint start = aimAt(key);
  QWindow* window = m_window.windowHandle();
  QTest::mousePress(window, Qt::LeftButton, {}, start);
  // Ten even steps, so that the widget sees a movement and not a jump: a drag by -200 passes -20,
  // -40 and so on.
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(window, start + by * step / 10);
  QTest::qWait(120);  // comes to rest, so that it is no fling
  QTest::mouseRelease(window, Qt::LeftButton, {}, start + by);
  settle();
}

// Replaces what the field holds. The click gives it the focus, and the text then arrives in one
// piece as from an input method, so characters that no key has work too. An empty text just clears
// the field.
void WindowDriver::type(const QString& key, const QString& text) {
  click(key);
  press(Qt::Key_A, Qt::ControlModifier);
  press(Qt::Key_Delete);
  QWidget* field = m_window.focusWidget();
  if (field == nullptr || text.isEmpty()) return;
  QInputMethodEvent input;
  input.setCommitString(text);
  QCoreApplication::sendEvent(field, &input);
  settle();
}

void WindowDriver::press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(m_window.windowHandle(), key, modifiers);
  settle();
}

void WindowDriver::chooseFile(const QString& path) {
  QFileDialog* dialog = nullptr;
  // On failure this returns from chooseFile alone, and the test goes on.
  ASSERT_TRUE(eventually([&] { return (dialog = m_window.findChild<QFileDialog*>()) != nullptr; }));
  dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
  // QFileDialog makes accept protected, but it is public in QDialog; being virtual, the file
  // dialog's own still runs.
  static_cast<QDialog*>(dialog)->accept();
  settle();
  // The dialog had taken the activation, which later keys need back here.
  m_window.activateWindow();
  settle();
}

QString WindowDriver::text(const QString& key) { return textOf(find(key)); }

QString WindowDriver::detail(const QString& key) { return find(key)->accessibleDescription(); }

bool WindowDriver::isOn(const QString& key) {
  const QWidget* control = find(key);
  if (const auto* toggle = dynamic_cast<const app::AppSwitch*>(control)) return toggle->isOn();
  const auto* row = dynamic_cast<const app::TableCell*>(control);
  // A control that is neither a switch nor a cell counts as off.
  return row != nullptr && row->isChecked();
}

// Looks for the text anywhere within a widget's text or description, and waits for it to appear; a
// false answer comes only once that wait is over.
bool WindowDriver::sees(const QString& text) {
  const bool seen = eventually([&] {
    const QList<QWidget*> widgets = reachableWidgets();
    return std::any_of(widgets.begin(), widgets.end(), [&](const QWidget* widget) {
      return textOf(widget).contains(text) || widget->accessibleDescription().contains(text);
    });
  });
  if (!seen) screenshot("unseen_text");
  return seen;
}

bool WindowDriver::waitUntilGone(const QString& key) {
  // Asks has, which looks once, since find would wait for the control and throw when it is gone.
  return eventually([&] { return !has(key); });
}

void WindowDriver::resize(int width, int height) {
  m_window.resize(width, height);
  settle();
}

// Does nothing unless the variable names a folder. Otherwise saves four pictures, two widths in
// light and dark: "home" gives home_390_light.png, home_390_dark.png and the same for 1000.
void WindowDriver::screenshot(const QString& name) {
  const QString folder = qEnvironmentVariable("KESTRUNE_SCREENSHOTS");
  if (folder.isEmpty()) return;
  // Takes the pointer off whatever it has last clicked.
  QTest::mouseMove(m_window.windowHandle(), QPoint(m_window.width() / 2, 1));
  QDir().mkpath(folder);
  const app::Theme theme = app::theme();
  const QSize size = m_window.size();
  for (const int width : {390, 1000}) {
    for (const bool dark : {false, true}) {
      // In the style and text size that the test set, in either light.
      app::setTheme(app::Theme({}, dark, theme.isTraditional(), theme.textScale()));
      resize(width, size.height());
      QTest::qWait(30);  // for pictures that are drawn off the UI thread
      EXPECT_TRUE(m_window.grab().save(
          QString("%1/%2_%3_%4.png").arg(folder, name).arg(width).arg(dark ? "dark" : "light")));
    }
  }
  // The theme belongs to the whole app, so it is put back, and the size with it, for the rest of
  // the test.
  app::setTheme(theme);
  resize(size.width(), size.height());
}

}  // namespace kestrune::test
