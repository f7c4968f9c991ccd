// Dragging an entry of a section or a list to another place. An entry may be several rows.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace kestrune::app {

// `to` is the index that the entry has in the final order.
using ReorderCallback = std::function<void(int from, int to)>;

// Implemented by the widget whose entries can be dragged.
class ReorderArea {
 public:
  virtual ~ReorderArea() = default;

  // The top of each entry and then the bottom of the last, in the coordinates of the window.
  virtual std::vector<int> entryEdges() const = 0;
  virtual void moveEntry(int from, int to) = 0;
};

// Drags the `index`th entry of the nearest area. With the focus, the arrow keys move it.
class ReorderHandle : public QWidget {
 public:
  ReorderHandle(const QString& key, int index);
  ~ReorderHandle() override;

  QSize sizeHint() const override { return {26, 40}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  class Preview;

  int m_index;
  int m_target = 0;
  QPointer<QWidget> m_preview;
};

}  // namespace kestrune::app
