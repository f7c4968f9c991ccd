// Numbers that move over time. Controls keep one as a member and repaint when it changes.
#pragma once

#include <QEasingCurve>
#include <QVariantAnimation>
#include <functional>

namespace kestrune::app {

// With animations off every Tween arrives at once, which is how tests run.
void setAnimationsEnabled(bool enabled);
bool animationsEnabled();

enum class Curve { linear, easeOut, easeInOut, easeOutCubic };

// A spring of mass 1.
struct Spring {
  double stiffness;
  double damping;  // at most critical

  // How far it is from rest, `seconds` after it was let go at `offset` with `velocity`.
  double offsetAt(double seconds, double offset, double velocity) const;
};

class Tween {
 public:
  explicit Tween(std::function<void()> onChange, double value = 0);

  double value() const { return m_value; }
  bool isMoving() const { return m_animation.state() == QAbstractAnimation::Running; }

  // Each of these ends the move under way, whose `onArrival` is then not called.
  void jumpTo(double value);
  void moveTo(double target, int milliseconds, Curve curve, std::function<void()> onArrival = {});
  void springTo(double target, Spring spring, double velocity = 0);
  // From 0 to 1, over and over.
  void repeat(int milliseconds);

 private:
  void run(int milliseconds, int loops, std::function<double(double)> valueAt,
           std::function<void()> onArrival);

  std::function<void()> m_onChange;
  std::function<double(double)> m_valueAt;
  std::function<void()> m_onArrival;
  double m_value;
  QVariantAnimation m_animation;
};

}  // namespace kestrune::app
