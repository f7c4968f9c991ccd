/*
 * Moves an entry of a ReorderArea by dragging its handle or with the Up and Down keys. A press
 * creates a Preview across the window, each move updates m_target and the landing line, and the
 * release passes the target to moveEntry. The area's edges number one more than its entries, and a
 * target is the index the entry has after the move.
 */
#include "app/ui_kit/reorder.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "app/ui_kit/gestures.h"
#include "app/ui_kit/icon.h"
#include "app/ui_kit/pressable.h"
#include "app/ui_kit/theme.h"

namespace kestrune::app {

// A picture of the dragged row under the pointer, and a line where it would land.
class ReorderHandle::Preview final : public QWidget {
 public:
  Preview(QWidget* row, int grabY)
      : QWidget(row->window()),
        m_row(row->mapTo(row->window(), QPoint()), row->size()),
        m_grabOffset(grabY - m_row.top()) {
    m_picture = row->window()->grab(m_row);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(parentWidget()->rect());
  }

  void follow(int pointerY, int dropY) {
    m_row.moveTop(pointerY - m_grabOffset);
    m_dropY = dropY;
    show();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kAccentBlue);
    painter.drawRoundedRect(QRectF(m_row.left(), m_dropY - 1.5, m_row.width(), 3), 1.5, 1.5);
    painter.setBrush(QColor(0, 0, 0, 10));
    // Four faint rectangles, each larger than the last, overlap into a shadow that is darkest near
    // the row.
    for (int spread = 1; spread < 8; spread += 2) {
      painter.drawRoundedRect(m_row.adjusted(-spread, 2 - spread, spread, 2 + spread), 8, 8);
    }
    painter.setOpacity(0.9);
    painter.drawPixmap(m_row, m_picture);
  }

 private:
  QRect m_row;
  int m_grabOffset;
  int m_dropY = 0;
  QPixmap m_picture;
};

ReorderHandle::ReorderHandle(const QString& key, int index) : m_index(index) {
  setObjectName(key);
  setCursor(Qt::SizeVerCursor);
  setFocusPolicy(Qt::TabFocus);
  keepDrags(this);
}

// The preview is a child of the window, so it would outlive the handle.
ReorderHandle::~ReorderHandle() { delete m_preview; }

void ReorderHandle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintIcon(painter, Icon::handle, rect(), 20, hasFocus() ? kAccentBlue : kSecondaryGrey);
}

void ReorderHandle::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || enclosing<ReorderArea>(this) == nullptr) return;
  // A press released without a move then changes nothing.
  m_target = m_index;
  delete m_preview;
  m_preview = new Preview(parentWidget(), qRound(event->scenePosition().y()));
  setFocus();  // a list keeps the row that has the focus, however far it scrolls
}

void ReorderHandle::mouseMoveEvent(QMouseEvent* event) {
  if (!m_preview) return;
  const int y = qRound(event->scenePosition().y());
  if (const auto* view = enclosing<QAbstractScrollArea>(this)) {
    constexpr int kEdge = 32;
    const int inView = view->mapFrom(window(), QPoint(0, y)).y();
    QScrollBar* bar = view->verticalScrollBar();
    // Scrolls by half the depth into the edge zone: in a view 400 high, a pointer at 390 is 22
    // past 368 and scrolls by 11.
    bar->setValue(bar->value() +
                  (inView - std::clamp(inView, kEdge, std::max(kEdge, view->height() - kEdge))) /
                      2);
  }
  // Read after the scroll, which may have shifted the entries.
  const std::vector<int> edges = enclosing<ReorderArea>(this)->entryEdges();
  if (m_index + 1 >= std::ssize(edges)) return;
  m_target = 0;
  for (int i = 0; i + 1 < std::ssize(edges); ++i) {
    // Counts the other entries whose middle is above the pointer. With edges 0, 40, 80, 120 and
    // 160, dragging entry 0 to 110 passes the middles 60 and 100, so the target is 2 and the line
    // is drawn at edges[3] = 120.
    if (i != m_index && (edges[i] + edges[i + 1]) / 2 < y) ++m_target;
  }
  static_cast<Preview*>(m_preview.data())
      ->follow(y, edges[m_target > m_index ? m_target + 1 : m_target]);
}

void ReorderHandle::mouseReleaseEvent(QMouseEvent*) {
  if (!m_preview) return;
  delete m_preview;
  clearFocus();
  if (m_target != m_index) enclosing<ReorderArea>(this)->moveEntry(m_index, m_target);
}

void ReorderHandle::keyPressEvent(QKeyEvent* event) {
  auto* area = enclosing<ReorderArea>(this);
  if (area == nullptr || (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down))
    return event->ignore();
  const int target = m_index + (event->key() == Qt::Key_Up ? -1 : 1);
  // At either end the key is consumed but moves nothing.
  if (target >= 0 && target + 1 < std::ssize(area->entryEdges())) area->moveEntry(m_index, target);
}

}  // namespace kestrune::app
