// The inside of the window: the app's content, the layers opened over it (presented pages, dialogs,
// option sheets), and the toast on top. There is one stage at a time, so any code can show a
// dialog.
#pragma once

#include <QPointer>
#include <QWidget>
#include <vector>

#include "app/state/future.h"
#include "app/ui_kit/live.h"
#include "app/ui_kit/motion.h"

namespace kestrune::app {

class Layer;

class Stage : public QWidget {
 public:
  Stage();
  ~Stage() override;

  // Null before the window exists and after it is gone.
  static Stage* current();
  // Whether the window is laid out like a phone's.
  static bool isNarrow();

  // Replaces the content.
  void setContent(QWidget* content);
  // What Escape and the mouse's back button do: leaves the top layer, or else the page that shows.
  // False if that is a tab's first page.
  bool goBack();
  void closeLayers();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend class Layer;
  void arrange();

  QWidget* m_content = nullptr;
  QWidget* m_accessoryBar;
  std::vector<Layer*> m_layers;
};

struct LayerOptions {
  QColor barrier{0, 0, 0, 0x61};
  // Whether a click beside the content, or Escape, closes the layer.
  bool dismissible = true;
  bool blur = true;
  // The content's place on a stage of this size. By default it is centred, at its size hint.
  std::function<QRect(QSize stage)> place;
  // Instead of closing.
  Callback onEscape;
  Callback onEnter;
};

// A dimmed sheet of glass over everything before it, with one widget on it.
class Layer : public QWidget {
 public:
  // Takes ownership of `content`. Without a stage the layer closes at once.
  static Layer* open(QWidget* content, LayerOptions options = {});

  void dismiss();
  Future<void> closed() const { return m_closed.future(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend class Stage;
  Layer(QWidget* content, LayerOptions options);

  QWidget* m_content;
  LayerOptions m_options;
  QPixmap m_blurred;
  QPointer<QWidget> m_focusBefore;
  Promise<void> m_closed;
};

// Shows any widget as a dialog. The future ends when it has closed.
inline Future<void> showAppDialog(QWidget* dialog, LayerOptions options = {}) {
  return Layer::open(dialog, std::move(options))->closed();
}

// Closes the layer that `widget` is in.
void closeDialog(QWidget* widget);

QRect centredIn(QSize stage, QSize size);
// The height that `widget` wants at this width.
int heightAtWidth(const QWidget* widget, int width);

// A picture to animate with; null when there is nothing to see or animations are off.
QPixmap snapshotOf(QWidget* widget);
// Lays the picture over `parent` and fades it away.
void fadeOut(const QPixmap& picture, QWidget* parent, int milliseconds);

}  // namespace kestrune::app
