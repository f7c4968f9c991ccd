#include "app/ui_kit/label.h"

#include <QPainter>
#include <QTextLayout>
#include <QtMath>

#include "app/state/qt_text.h"

namespace kestrune::app {

Label::Label(Text text, LabelStyle style) : m_style(std::move(style)) {
  setContentsMargins(m_style.margins);
  QSizePolicy policy(QSizePolicy::Preferred,
                     m_style.wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  policy.setHeightForWidth(m_style.wrap);
  setSizePolicy(policy);
  text.feed(this, [this](const QString& value) {
    setAccessibleName(value);
    updateGeometry();
    update();
  });
  effect(this, [this] {
    m_color = m_style.color.get();
    setFont(m_style.monospace ? monospaceFont(m_style.size)
                              : appFont(m_style.size, m_style.weight));
    update();
  });
}

QSize Label::sizeHint() const {
  return QSize(lineWidth(text(), font()), fontMetrics().height()).grownBy(contentsMargins());
}

QSize Label::minimumSizeHint() const { return {0, sizeHint().height()}; }

int Label::heightForWidth(int width) const {
  if (!m_style.wrap) return -1;
  const QMargins margins = contentsMargins();
  return layOutLines(width - margins.left() - margins.right(), nullptr) + margins.top() +
         margins.bottom();
}

int Label::layOutLines(int width, QPainter* painter) const {
  // A stranger's text, as a server's error page that an alert quotes, may run to megabytes, which
  // take seconds to lay out on each of the passes of a window's layout. No real message nears this;
  // the whole text stays the label's accessible name.
  constexpr qsizetype kLongestWrappedText = 10'000;
  QTextLayout layout(shortened(text(), kLongestWrappedText).replace('\n', QChar::LineSeparator),
                     font());
  QTextOption option(m_style.alignment);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const int lineHeight = qRound(font().pixelSize() * 1.36);
  int y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y + qRound((lineHeight - line.height()) / 2)));
    y += lineHeight;
  }
  layout.endLayout();
  if (painter != nullptr) layout.draw(painter, contentsRect().topLeft());
  return y;
}

void Label::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!m_style.wrap)
    return paintLine(painter, contentsRect(), text(), font(), m_color, m_style.alignment);
  painter.setPen(m_color);
  layOutLines(contentsRect().width(), &painter);
}

AppIcon::AppIcon(Live<Icon> icon, int size, Ink color) {
  setFixedSize(size, size);
  effect(this, [this, icon, color] {
    m_icon = icon.get();
    m_color = color.get();
    update();
  });
}

void AppIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintIcon(painter, m_icon, rect(), width(), m_color);
}

namespace {

// No window is wide enough for more, and shaping a stranger's megabyte would stall the window.
QString asOneLine(const QString& text) { return text.left(1000).replace('\n', ' '); }

}  // namespace

void paintLine(QPainter& painter, const QRect& box, const QString& text, const QFont& font,
               const QColor& color, Qt::Alignment alignment) {
  if (text.isEmpty()) return;
  const QFontMetricsF metrics(font);
  const QString shown = metrics.elidedText(asOneLine(text), Qt::ElideRight, box.width());
  double x = box.left();
  if (!(alignment & Qt::AlignLeft)) {
    const double spare = box.width() - metrics.horizontalAdvance(shown);
    x += alignment & Qt::AlignHCenter ? spare / 2 : spare;
  }
  // A fixed baseline: fallback fonts for emoji and CJK must not shift the line.
  const double baseline = box.top() + (box.height() + metrics.capHeight()) / 2;
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(QPoint(qRound(x), qRound(baseline)), shown);
}

int lineWidth(const QString& text, const QFont& font) {
  return text.isEmpty() ? 0 : qCeil(QFontMetricsF(font).horizontalAdvance(asOneLine(text))) + 1;
}

}  // namespace kestrune::app
