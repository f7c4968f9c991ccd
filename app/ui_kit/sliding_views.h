// Two containers that uncover their content from its top edge.
#pragma once

#include <QAbstractScrollArea>
#include <QPointer>

#include "app/ui_kit/live.h"
#include "app/ui_kit/motion.h"

namespace kestrune::app {

// Dragging down a list that is at its top draws a panel down over it.
class PullDownPanel : public QWidget {
 public:
  // The panel's content exists only while some of it shows.
  PullDownPanel(QAbstractScrollArea* list, std::function<QWidget*()> makeContent, Flag enabled,
                Callback onOpened);

  // From 0, shut, to 1.
  const Readable<double>& openFraction() const { return m_fraction; }
  // Shuts it at once.
  void reset() { m_position.jumpTo(0); }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(); }

 private:
  void settle(double velocity);
  void arrange();

  QAbstractScrollArea* m_list;
  QWidget* m_clip = new QWidget(this);
  QWidget* m_content = nullptr;
  std::function<QWidget*()> m_makeContent;
  Callback m_onOpened;
  bool m_wasOpen = false;
  Observable<double> m_fraction;
  Tween m_position{[this] { arrange(); }};
};

// Grows to the height of its child, and shrinks to nothing.
class ExpandingSection : public QWidget {
 public:
  ExpandingSection(Flag expanded, QWidget* child);

 protected:
  bool event(QEvent* event) override;

 private:
  void arrange();

  QWidget* m_child;
  Tween m_share{[this] { arrange(); }};
};

}  // namespace kestrune::app
