/*
 * Moves a number over time and reports its changes through a callback. moveTo(), springTo() and
 * repeat() supply a function from progress, 0 to 1, to the value; run() hands it to the tween's
 * one animation, whose ticks update m_value and call m_onChange. A new move or jump replaces the
 * one under way. The switch for animations is shared by all tweens.
 */
#include "app/ui_kit/motion.h"

#include <QPointF>
#include <cmath>
#include <utility>

namespace kestrune::app {
namespace {

constinit bool enabled = true;

QEasingCurve easingOf(Curve curve) {
  const auto bezier = [](QPointF first, QPointF second) {
    QEasingCurve easing(QEasingCurve::BezierSpline);
    easing.addCubicBezierSegment(first, second, {1, 1});
    return easing;
  };
  switch (curve) {
    case Curve::easeOut:
      return bezier({0, 0}, {0.58, 1});
    case Curve::easeInOut:
      return bezier({0.42, 0}, {0.58, 1});
    case Curve::easeOutCubic:
      return bezier({0.215, 0.61}, {0.355, 1});
    case Curve::linear:
      break;
  }
  return {};
}

}  // namespace

void setAnimationsEnabled(bool on) { enabled = on; }
bool animationsEnabled() { return enabled; }

// At 0 seconds this gives `offset`, with `velocity` as its slope. With stiffness 100 and damping
// 20 the frequency would be 0; the floor of 1e-6 makes it 0.001 and so avoids a division by zero.
double Spring::offsetAt(double seconds, double offset, double velocity) const {
  const double decay = damping / 2;
  // A critically damped spring is the limit of a very slow oscillation.
  const double frequency = std::sqrt(std::max(stiffness - decay * decay, 1e-6));
  return std::exp(-decay * seconds) *
         (offset * std::cos(frequency * seconds) +
          (velocity + decay * offset) / frequency * std::sin(frequency * seconds));
}

Tween::Tween(std::function<void()> onChange, double value)
    : m_onChange(std::move(onChange)), m_value(value) {
  m_animation.setStartValue(0.0);
  m_animation.setEndValue(1.0);
  QObject::connect(&m_animation, &QVariantAnimation::valueChanged, [this](const QVariant& time) {
    if (!isMoving()) return;
    m_value = m_valueAt(time.toDouble());
    m_onChange();
  });
  QObject::connect(&m_animation, &QVariantAnimation::finished, [this] {
    // The callback is taken out before the call, so that it can start a move with a callback of
    // its own.
    if (const auto onArrival = std::exchange(m_onArrival, nullptr)) onArrival();
  });
}

void Tween::jumpTo(double value) {
  // Cleared before stop(), so that a move cut short cannot report an arrival.
  m_onArrival = nullptr;
  m_animation.stop();
  m_value = value;
  m_onChange();
}

void Tween::moveTo(double target, int milliseconds, Curve curve, std::function<void()> onArrival) {
  const auto valueAt = [from = m_value, target, easing = easingOf(curve)](double time) {
    return time >= 1 ? target : from + (target - from) * easing.valueForProgress(time);
  };
  // When the value is already at the target, `onArrival` runs at once, before this call returns.
  run(m_value == target ? 0 : milliseconds, 1, valueAt, std::move(onArrival));
}

void Tween::springTo(double target, Spring spring, double velocity) {
  constexpr double kSettlingSeconds = 0.45;
  const auto valueAt = [=, offset = m_value - target](double time) {
    // Whatever offset is left after 0.45 seconds is dropped, as the value lands exactly on the
    // target.
    return time >= 1 ? target : target + spring.offsetAt(time * kSettlingSeconds, offset, velocity);
  };
  run(qRound(kSettlingSeconds * 1000), 1, valueAt, nullptr);
}

void Tween::repeat(int milliseconds) {
  // run() would jump to the end of the loop, which is 1, while a resting phase is 0.
  if (!enabled) return jumpTo(0);
  run(
      milliseconds, -1, [](double time) { return time; }, nullptr);
}

void Tween::run(int milliseconds, int loops, std::function<double(double)> valueAt,
                std::function<void()> onArrival) {
  if (!enabled || milliseconds == 0) {
    jumpTo(valueAt(1));
    if (onArrival) onArrival();
    return;
  }
  m_onArrival = nullptr;
  m_animation.stop();
  m_valueAt = std::move(valueAt);
  m_onArrival = std::move(onArrival);
  m_animation.setDuration(milliseconds);
  m_animation.setLoopCount(loops);
  m_animation.start();
}

}  // namespace kestrune::app
