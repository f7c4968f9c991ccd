// Plain text, never markup: names come from strangers. One line ends in an ellipsis when it is too
// long; a wrapping label breaks at words, and inside a word that is wider than a line.
#pragma once

#include <QWidget>

#include "app/ui_kit/icon.h"
#include "app/ui_kit/theme.h"

namespace kestrune::app {

struct LabelStyle {
  double size = 17;
  Ink color = ColorKey::textLabelText;
  QFont::Weight weight = QFont::Normal;
  Qt::Alignment alignment = Qt::AlignLeft;
  bool wrap = false;
  bool monospace = false;
  QMargins margins;
};

class Label : public QWidget {
 public:
  explicit Label(Text text, LabelStyle style = {});

  QString text() const { return accessibleName(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lays the wrapped text out, draws it if there is a painter, and gives its height.
  int layOutLines(int width, QPainter* painter) const;

  LabelStyle m_style;
  QColor m_color;
};

// An icon on its own.
class AppIcon : public QWidget {
 public:
  AppIcon(Live<Icon> icon, int size, Ink color = ColorKey::buttonIcon);

  QSize sizeHint() const override { return size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Icon m_icon = Icon::none;
  QColor m_color;
};

// One line of text, centred vertically in `box` and cut with an ellipsis.
void paintLine(QPainter& painter, const QRect& box, const QString& text, const QFont& font,
               const QColor& color, Qt::Alignment alignment = Qt::AlignLeft);

// The width that paintLine() needs to show all of `text`.
int lineWidth(const QString& text, const QFont& font);

}  // namespace kestrune::app
