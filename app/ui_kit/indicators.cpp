/*
 * Draws the app's animated indicators and its small charts with plain painter calls. The looping
 * ones compute each frame from a phase or an age, so a late or skipped frame does not distort the
 * motion. Their outlines come from one function that blends two lobed shapes, which other views
 * can use for still shapes too. The bar chart and the progress bar instead follow live values and
 * limit them to their track.
 */
#include "app/ui_kit/indicators.h"

#include <QPainter>
#include <cmath>
#include <numbers>

namespace kestrune::app {
namespace {

constexpr IndicatorShape kKeyframes[] = {
    {10, 0.17}, {9, 0.11}, {5, 0.13}, {2, 0, 0.52, 0.95}, {8, 0.26}, {4, 0.2}, {2, 0, 0.95, 0.62}};
constexpr qint64 kKeyframeMs = 650;
constexpr Spring kMorphSpring{200, 16.97};

void prepareToFill(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
}

QColor trackColor() { return QColor(theme().isDark() ? 0x39393D : 0xE5E5EA); }

}  // namespace

LoopingPicture::LoopingPicture(int size, int period) : m_period(period) {
  setFixedSize(size, size);
}

void Spinner::paintEvent(QPaintEvent*) {
  constexpr int kSpokes = 8;
  QPainter painter(this);
  prepareToFill(painter);
  painter.translate(QRectF(rect()).center());
  // Turns in jumps of a whole spoke, 45 degrees: a phase of 0.3 gives floor(2.4) = 2 spokes, or 90
  // degrees.
  painter.rotate(std::floor(phase() * kSpokes) * 360 / kSpokes);
  const double unit = width() / 20.0;
  for (int spoke = 0; spoke < kSpokes; ++spoke) {
    // Fades from 0.9 to about 0.24. As the spokes are laid anticlockwise, the faint ones trail
    // behind the clockwise turn.
    painter.setBrush(withOpacity(m_color.get(), 0.9 - 0.095 * spoke));
    painter.drawRoundedRect(QRectF(-unit, -9 * unit, 2 * unit, 5.4 * unit), unit, unit);
    painter.rotate(-360.0 / kSpokes);
  }
}

QPainterPath indicatorOutline(const IndicatorShape& from, const IndicatorShape& to, double amount,
                              double radius) {
  constexpr int kSteps = 180;
  QPolygonF outline;
  for (int step = 0; step < kSteps; ++step) {
    const double angle = 2 * std::numbers::pi * step / kSteps;
    const auto pointOf = [&](const IndicatorShape& shape) {
      // The reach swings between the full radius and radius * (1 - depth), once for each point:
      // from 94 down to 75.2 at a depth of 0.2. Angle 0 is straight up and falls on a point. With
      // a depth of 0 the outline is an ellipse.
      const double reach = radius * (1 - shape.depth * (1 - std::cos(shape.points * angle)) / 2);
      return QPointF(reach * shape.widthFactor * std::sin(angle),
                     -reach * shape.heightFactor * std::cos(angle));
    };
    // Both shapes are sampled at the same angle, so shapes with different numbers of points can be
    // blended.
    outline.append(pointOf(from) * (1 - amount) + pointOf(to) * amount);
  }
  QPainterPath path;
  path.addPolygon(outline);
  return path;
}

void MorphingIndicator::paintEvent(QPaintEvent*) {
  const qint64 age = m_age.elapsed();
  // At an age of 1500 ms this is step 2, 0.2 seconds in, on the way from keyframe 2 to 3. After
  // the last keyframe the indices wrap to the first.
  const qint64 step = age / kKeyframeMs;
  const double seconds = static_cast<double>(age % kKeyframeMs) / 1000;
  // Clamped so that the spring cannot carry the outline beyond either shape.
  const double amount = std::clamp(1 + kMorphSpring.offsetAt(seconds, -1, 5), 0.0, 1.0);
  QPainter painter(this);
  prepareToFill(painter);
  painter.translate(QRectF(rect()).center());
  // The quarter turns join up between steps: step 0 at amount 1 gives 90 * 2, and step 1 at amount
  // 0 gives the same. The slow turn from the phase comes on top.
  painter.rotate(90 * (amount + static_cast<double>((step + 1) % 4)) + 360 * phase());
  painter.fillPath(indicatorOutline(kKeyframes[step % std::ssize(kKeyframes)],
                                    kKeyframes[(step + 1) % std::ssize(kKeyframes)], amount,
                                    width() * 19.0 / 48),
                   theme().colorOf(ColorKey::buttonIcon));
}

void PulsingRingsView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepareToFill(painter);
  for (int ring = 0; ring < 5; ++ring) {
    // The rings are a fifth of a cycle apart. At phase 0.9, ring 1 comes to 1.1 and starts over at
    // 0.1. A ring is fully transparent when it reaches the edge, so the jump back does not show.
    const double growth = std::fmod(ring / 5.0 + phase(), 1);
    painter.setBrush(withOpacity(kAccentBlue, (1 - growth) / 2));
    painter.drawEllipse(QRectF(rect()).center(), width() * growth / 2, width() * growth / 2);
  }
}

BarChart::BarChart(Live<QList<qint64>> values, Live<qint64> maximum) {
  setMinimumHeight(100);
  effect(this, [this, values, maximum] {
    m_values = values.get();
    m_maximum = maximum.get();
    update();
  });
}

void BarChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepareToFill(painter);
  const double slot = width() / static_cast<double>(m_values.size());
  for (int i = 0; i < m_values.size(); ++i) {
    // Bars are 44 wide, centred in equal slots: three values in a width of 300 put the first from
    // 28 to 72.
    QRectF bar(slot * (i + 0.5) - 22, 0, 44, height());
    painter.setBrush(trackColor());
    painter.drawRoundedRect(bar, 2, 2);
    // Leaves the bare track, and keeps a maximum of zero out of the division below.
    if (m_maximum <= 0 || m_values[i] <= 0) continue;
    // The top moves down as the value shrinks: 30 of 40 in a height of 100 starts at 25. Values
    // above the maximum fill the track.
    bar.setTop(height() * (1 - std::min(1.0, static_cast<double>(m_values[i]) /
                                                 static_cast<double>(m_maximum))));
    painter.setBrush(QColor(0x4CD964));
    painter.drawRoundedRect(bar, 2, 2);
  }
}

ProgressBar::ProgressBar(Live<double> progress) {
  setFixedHeight(4);
  progress.feed(this, [this](double value) {
    m_progress = std::clamp(value, 0.0, 1.0);
    // Zero, which negative values are clamped to, means that the progress is not known, and the
    // bar sweeps. Otherwise the phase rests at 0, which holds the bar at the left edge.
    m_progress == 0 ? m_phase.repeat(1400) : m_phase.jumpTo(0);
  });
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepareToFill(painter);
  painter.setBrush(trackColor());
  painter.drawRoundedRect(rect(), 2, 2);
  const double length = width() * (m_progress == 0 ? 0.3 : m_progress);
  // The cosine takes the bar from the left edge to the right and back within one phase, slowing at
  // both ends, so the repeat has no jump. In a width of 200 the bar is 60 long and starts at 70 at
  // phase 0.25.
  const double start =
      (width() - length) * (1 - std::cos(2 * std::numbers::pi * m_phase.value())) / 2;
  painter.setBrush(theme().colorOf(ColorKey::buttonIcon));
  painter.drawRoundedRect(QRectF(start, 0, length, height()), 2, 2);
}

}  // namespace kestrune::app
