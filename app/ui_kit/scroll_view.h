// Scrolling in the kit's look: no frame, and a thin thumb that shows while the content moves or the
// pointer is on it.
#pragma once

#include <QScrollArea>

namespace kestrune::app {

// Gives any scroll area that look.
void useAppScrollbars(QAbstractScrollArea* area);

// Scrolls one widget up and down, keeping it as wide as the view.
class ScrollView : public QScrollArea {
 public:
  explicit ScrollView(QWidget* content);

  // Makes the view as tall as its content, up to `limit`.
  void fitContent(int limit);

  int heightForWidth(int width) const override;
  QSize minimumSizeHint() const override { return {0, 0}; }

 private:
  int m_heightLimit = 0;
};

}  // namespace kestrune::app
