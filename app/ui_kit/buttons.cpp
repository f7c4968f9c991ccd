/*
 * Paints and runs the kit's pressable controls: icon and text buttons, a switch and a segmented
 * control. Values come in through feeds and watches, which store them in members and then repaint
 * or start an animation; the paint methods read only those members, the theme and the animations'
 * current values. A press goes the other way, to a callback or a binding, and the control changes
 * its look only when the value comes back. PlainButton's setters return the button itself, so that
 * calls can be chained.
 */
#include "app/ui_kit/buttons.h"

#include <QBoxLayout>
#include <QPainter>
#include <algorithm>

#include "app/l10n/app_strings.h"
#include "app/ui_kit/label.h"

namespace kestrune::app {
namespace {

constexpr int kIconLabelGap = 6;

// Scales and turns about `centre` by moving it to the origin and back. The change stays on the
// painter, so a caller that draws more afterwards must save and restore it. At rest the painter is
// left as it was.
void scaleAround(QPainter& painter, const QPointF& centre, double scale, double degrees = 0) {
  if (scale == 1 && degrees == 0) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.translate(centre);
  painter.scale(scale, scale);
  painter.rotate(degrees);
  painter.translate(-centre);
}

// A hit area that its parent paints.
class Segment final : public Pressable {
 public:
  using Pressable::Pressable;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintFocusRing(painter, rect(), 8);
  }
};

}  // namespace

PlainButton::PlainButton(const QString& key, Live<Icon> shown, Callback onPress)
    : Pressable(key, std::move(onPress)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  icon(std::move(shown));
}

PlainButton::PlainButton(const QString& key, Text label, Callback onPress)
    : PlainButton(key, Icon::none, std::move(onPress)) {
  label.feed(this, [this](const QString& text) {
    m_label = text;
    setAccessibleName(text);
    showCutLabel();
    updateGeometry();
    update();
  });
}

// The old icon is kept so that paintEvent() can fade it out while the new one fades in. A hidden
// button starts no fade, so it doesn't appear in the middle of one.
PlainButton& PlainButton::icon(Live<Icon> icon) {
  icon.feed(this, [this](Icon next) {
    m_previousIcon = std::exchange(m_icon, next);
    if (!isVisible()) return;
    m_iconChange.jumpTo(0);
    m_iconChange.moveTo(1, 250, Curve::easeOut);
  });
  return *this;
}

PlainButton& PlainButton::iconSize(int size) {
  m_iconSize = size;
  return *this;
}

PlainButton& PlainButton::textSize(double size, QFont::Weight weight) {
  m_textSize = size;
  m_weight = weight;
  return *this;
}

PlainButton& PlainButton::color(Ink color) {
  // Drops the effect of an earlier call, which would otherwise go on writing its own colour
  // whenever its ink changed.
  delete m_colorFeed;
  m_colorFeed = effect(this, [this, color] {
    m_color = color.get();
    update();
  });
  return *this;
}

PlainButton& PlainButton::padding(int horizontal, int vertical) {
  m_padding = {horizontal, vertical};
  return *this;
}

PlainButton& PlainButton::tooltip(const QString& text) {
  m_tooltip = text;
  setToolTip(text);
  // An icon alone has no text for a screen reader, so the tool tip names it; a label is already
  // the name.
  if (m_label.isEmpty()) setAccessibleName(text);
  showCutLabel();
  return *this;
}

PlainButton& PlainButton::enabledWhen(Flag enabled) {
  enabled.feed(this, [this](bool on) { setEnabled(on); });
  return *this;
}

PlainButton& PlainButton::visibleWhen(Flag visible) {
  showWhen(this, visible);
  return *this;
}

PlainButton& PlainButton::spinningWhen(Flag spinning) {
  spinning.feed(this, [this](bool on) {
    m_spinning = on;
    // A turn under way picks up the new flag when it ends, so switching off lets it finish and
    // switching on again doesn't start a second one.
    if (!m_rotation.isMoving()) turn();
  });
  return *this;
}

// One full turn that calls itself at its end. Going back to 0 there isn't visible, as 360 degrees
// look the same, and it leaves the icon upright when the spinning stops or animations are off.
void PlainButton::turn() {
  m_rotation.jumpTo(0);
  if (m_spinning && animationsEnabled())
    m_rotation.moveTo(1, 900, Curve::linear, [this] { turn(); });
}

PlainButton& PlainButton::shrinks() {
  m_shrinks = true;
  return *this;
}

PlainButton& PlainButton::filled(Ink background) {
  background.feed(this, [this](const QColor& color) {
    m_background = color;
    update();
  });
  // Fixed in height as well, or a layout could stretch the pill. This also replaces the horizontal
  // policy, so keepsLabel() must come after filled() to have its effect.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return *this;
}

PlainButton& PlainButton::keepsLabel() {
  m_keepsLabel = true;
  setSizePolicy(QSizePolicy::Maximum, sizePolicy().verticalPolicy());
  updateGeometry();
  return *this;
}

// With keepsLabel() a layout may take the side padding but not the label: a content of 60 with
// padding 10 has a hint of 80 and a minimum of 60.
QSize PlainButton::minimumSizeHint() const {
  if (!m_keepsLabel) return Pressable::minimumSizeHint();
  return sizeHint() - QSize(2 * m_padding.width(), 0);
}

// The padding that is left on each side at the current width. For a content of 60 and padding 10:
// 10 at a width of 100, 6 at 72, and 0 at 50, where the label itself is cut.
int PlainButton::horizontalPadding() const {
  const int content = sizeHint().width() - 2 * m_padding.width();
  return std::clamp((width() - content) / 2, 0, m_padding.width());
}

// The tool tip shows the whole label while it is cut, and the caller's own text otherwise. It is
// cut only when the button is narrower than its content without any padding.
void PlainButton::showCutLabel() {
  if (m_label.isEmpty()) return;
  const bool cut = width() < sizeHint().width() - 2 * m_padding.width();
  setToolTip(cut ? m_label : m_tooltip);
}

QSize PlainButton::sizeHint() const {
  QSize content = m_icon == Icon::none ? QSize(0, 0) : QSize(m_iconSize, m_iconSize);
  if (!m_label.isEmpty()) {
    const int gap = m_icon == Icon::none ? 0 : kIconLabelGap;
    content = {content.width() + gap + lineWidth(m_label, labelFont()),
               std::max(content.height(), QFontMetrics(labelFont()).height())};
  }
  return content + m_padding * 2;
}

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn before the opacity and the scale are set, so the focus ring neither fades nor shrinks
  // with the button.
  paintFocusRing(painter, rect(), 8);
  const double resting = !isEnabled() ? 0.35 : isHovered() ? 0.75 : 1;
  // A press fades towards 0.3 from wherever the button rests: half pressed, 1 becomes 0.65. A
  // button that shrinks keeps its opacity and goes down to 0.82 of its size instead.
  const double opacity = m_shrinks ? resting : resting + (0.3 - resting) * pressedAmount();
  painter.setOpacity(opacity);
  if (m_shrinks) scaleAround(painter, QRectF(rect()).center(), 1 - 0.18 * pressedAmount());

  if (m_background.alpha() > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_background);
    painter.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
  }
  QRect iconBox = rect();
  if (!m_label.isEmpty()) {
    // A squeezed button gives up its padding before its label.
    const int padding = horizontalPadding();
    QRect box = rect().adjusted(padding, 0, -padding, 0);
    // Beside a label the icon has its own box at the left; alone it is centred in the whole
    // button.
    iconBox = QRect(box.left(), 0, m_iconSize, height());
    if (m_icon != Icon::none) box.setLeft(box.left() + m_iconSize + kIconLabelGap);
    paintLine(painter, box, m_label, labelFont(), m_color, Qt::AlignHCenter);
  }
  const double change = m_iconChange.value();
  // Both icons are drawn during a change. A quarter of the way, the old one has 0.75 of the
  // opacity at scale 0.925, the new one 0.25 at 0.775. One with no presence is skipped, which
  // after the change is the old one.
  for (const auto& [icon, presence] :
       {std::pair(m_previousIcon, 1 - change), std::pair(m_icon, change)}) {
    if (presence == 0) continue;
    painter.save();
    painter.setOpacity(opacity * presence);
    scaleAround(painter, QRectF(iconBox).center(), 0.7 + 0.3 * presence, 360 * m_rotation.value());
    paintIcon(painter, icon, iconBox, m_iconSize, m_color);
    painter.restore();
  }
}

void PlainButton::resizeEvent(QResizeEvent* event) {
  Pressable::resizeEvent(event);
  showCutLabel();
}

PlainButton* addCircleButton(const QString& key, Callback onPress) {
  auto* button = new PlainButton(key, Icon::add, std::move(onPress));
  // 16 and 3 on each side make 22 by 22, which the round ends of filled() turn into a circle.
  return &button->iconSize(16)
              .padding(3, 3)
              .color(kWhite)
              .filled(kSuccessGreen)
              .tooltip(AppStrings::add());
}

PlainButton* revealToggleButton(const QString& key, Binding<bool> revealed) {
  auto* button = new PlainButton(key, Icon::eye, [revealed] { revealed.set(!revealed.get()); });
  // The colour reads the binding itself, so it also follows a change made elsewhere.
  button->color([revealed] { return revealed.get() ? kAccentBlue : kSecondaryGrey; });
  return &button->iconSize(22).padding(2).shrinks().tooltip(AppStrings::show());
}

PlainButton* tagChip(const QString& label, bool removable, Callback onPress) {
  auto* chip = new PlainButton("tag_" + label, label, std::move(onPress));
  chip->textSize(14).padding(10, 5).color(ColorKey::textLabelText).filled([] {
    return withOpacity(theme().colorOf(ColorKey::buttonIcon), theme().isDark() ? 0.35 : 0.13);
  });
  // The cross is only a mark: the whole chip is one button, and a press anywhere on it runs
  // `onPress`.
  if (removable) chip->icon(Icon::close).iconSize(11);
  return chip;
}

AppSwitch::AppSwitch(const QString& key, Flag value, std::function<void(bool)> onChanged)
    : Pressable(key) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // A tap only asks for the opposite of the value shown. The thumb moves when `value` changes, so
  // a handler that refuses leaves the switch as it was.
  if (onChanged) setOnTap([this, onChanged = std::move(onChanged)] { onChanged(!m_on); });
  value.feed(this, [this](bool on) {
    m_on = on;
    m_position.moveTo(on ? 1 : 0, isVisible() ? 200 : 0, Curve::easeInOut);
  });
}

void AppSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const double position = m_position.value();
  const QRectF track(2, (height() - 31) / 2, 51, 31);
  painter.setBrush(
      mixColors(QColor(theme().isDark() ? 0x39393D : 0xE9E9EA), kAccentBlue, position));
  painter.drawRoundedRect(track, 15.5, 15.5);

  // The thumb's centre runs from 17.5 to 37.5, which with a radius of 13.5 leaves 2 of the track
  // around it at both ends.
  const QPointF thumb(track.left() + 15.5 + 20 * position, track.center().y());
  painter.setBrush(QColor(0, 0, 0, 18));
  // Three faint discs, each a little larger, add up to a shadow with a soft edge.
  for (double spread : {0.0, 0.6, 1.2}) {
    painter.drawEllipse(thumb + QPointF(0, 1), 13.3 + spread, 13.3 + spread);
  }
  painter.setBrush(kWhite);
  painter.drawEllipse(thumb, 13.5, 13.5);
  paintFocusRing(painter, track.adjusted(-2, -2, 2, 2), 16.5);
}

SegmentedControl::SegmentedControl(const QString& key, const QStringList& labels,
                                   Binding<int> current, const QStringList& keys)
    : m_labels(labels) {
  setObjectName(key);
  setFixedHeight(32);
  for (int i = 0; i < labels.size(); ++i) {
    // A segment without a key of its own gets one from the control: "tab" gives "tab_0", "tab_1".
    // Pressing it only sets the binding; the watch below moves the thumb, as it does for changes
    // from outside.
    auto* segment = new Segment(keys.value(i, key + '_' + QString::number(i)),
                                [current, i] { current.set(i); });
    segment->setParent(this);
    segment->setAccessibleName(labels[i]);
    m_segments.append(segment);
  }
  current.watch(this, [this](int index) {
    m_position.moveTo(index, isVisible() ? 200 : 0, Curve::easeOutCubic);
  });
}

QSize SegmentedControl::sizeHint() const {
  // The margin of 2 at each end, which segmentRects() takes off again.
  int width = 4;
  for (const QString& label : m_labels) width += naturalWidth(label);
  return {width, 32};
}

int SegmentedControl::naturalWidth(const QString& label) {
  // Measured in the heavier weight of the chosen label, so that being chosen never makes a label
  // too wide for its segment.
  return lineWidth(label, appFont(14, QFont::Medium)) + 16;
}

// Equal while every label fits its share, else each as wide as its label with the rest shared,
// so that a long word in one language isn't cut while its neighbours have room to spare.
QList<QRectF> SegmentedControl::segmentRects() const {
  const double room = width() - 4.0;
  const auto count = static_cast<double>(m_labels.size());
  QList<double> widths;
  double total = 0;
  double widest = 0;
  for (const QString& label : m_labels) {
    widths.append(naturalWidth(label));
    total += widths.back();
    widest = std::max(widest, widths.back());
  }
  for (double& each : widths) {
    // In each case the widths add up to `room`. For labels of 40, 50 and 90: a room of 300 gives
    // 100 each; 210 is too little for three of 90, so each gets 10 more, 50, 60 and 100; 90 is
    // less than their sum, so all are halved.
    if (widest * count <= room) {
      each = room / count;
    } else if (total <= room) {
      each += (room - total) / count;
    } else {
      each *= room / total;
    }
  }
  QList<QRectF> rects;
  double x = 2;
  for (const double each : widths) {
    rects.append(QRectF(x, 2, each, height() - 4));
    x += each;
  }
  return rects;
}

void SegmentedControl::resizeEvent(QResizeEvent*) {
  const QList<QRectF> rects = segmentRects();
  for (int i = 0; i < m_segments.size(); ++i) {
    // A QRect's second corner is inclusive, hence the -1. Neighbours round the same edge, so they
    // meet without a gap or an overlap: an edge at 50.6 ends one at 50 and starts the next at 51.
    // The hit areas take the full height, margins included.
    m_segments[i]->setGeometry(QRect(QPoint(qRound(rects[i].left()), 0),
                                     QPoint(qRound(rects[i].right()) - 1, height() - 1)));
  }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
  const bool dark = theme().isDark() && !m_alwaysLight;
  const QList<QRectF> rects = segmentRects();
  // Without segments the clamp below would have an upper limit of -1, and there would be no first
  // rectangle to read.
  if (rects.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(dark ? 0x2C2C2E : 0xE5E5EA));
  painter.drawRoundedRect(rect(), 9, 9);
  // Between two segments while it moves.
  const double position = std::clamp(m_position.value(), 0.0, rects.size() - 1.0);
  const auto from = static_cast<qsizetype>(position);
  const QRectF& start = rects[from];
  // At the last segment there is no next one, so the thumb starts and ends on the same rectangle.
  const QRectF& end = rects[std::min(from + 1, rects.size() - 1)];
  const double along = position - static_cast<double>(from);
  painter.setBrush(dark ? QColor(0x636366) : kWhite);
  // Left edge and width both move, since segments can differ in width: position 1.25 is a quarter
  // of the way from the second to the third.
  painter.drawRoundedRect(
      QRectF(start.left() + (end.left() - start.left()) * along, 2,
             start.width() + (end.width() - start.width()) * along, height() - 4),
      7, 7);
  for (int i = 0; i < m_labels.size(); ++i) {
    // The heavier weight passes to the next label when the thumb is halfway there.
    const QFont font = appFont(14, qRound(m_position.value()) == i ? QFont::Medium : QFont::Normal);
    paintLine(painter, rects[i].adjusted(4, -2, -4, 2).toRect(), m_labels[i], font,
              dark ? kWhite : QColor(0x1C1C1E), Qt::AlignHCenter);
  }
}

}  // namespace kestrune::app
