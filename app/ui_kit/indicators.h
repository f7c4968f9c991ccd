// Pictures that show activity or amounts. The moving ones rest while they are hidden.
#pragma once

#include <QElapsedTimer>
#include <QPainterPath>
#include <QWidget>

#include "app/ui_kit/motion.h"
#include "app/ui_kit/theme.h"

namespace kestrune::app {

// A picture that repeats every `period` milliseconds.
class LoopingPicture : public QWidget {
 public:
  LoopingPicture(int size, int period);

  QSize sizeHint() const override { return size(); }

 protected:
  double phase() const { return m_phase.value(); }
  void showEvent(QShowEvent*) override { m_phase.repeat(m_period); }
  void hideEvent(QHideEvent*) override { m_phase.jumpTo(0); }

 private:
  int m_period;
  Tween m_phase{[this] { update(); }};
};

// A small wheel of fading spokes.
class Spinner : public LoopingPicture {
 public:
  explicit Spinner(int size = 20, Ink color = kSecondaryGrey)
      : LoopingPicture(size, 900), m_color(std::move(color)) {}

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Ink m_color;
};

// The turning, changing shape that stands for a page that is loading.
class MorphingIndicator : public LoopingPicture {
 public:
  MorphingIndicator() : LoopingPicture(48, 4666) { m_age.start(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QElapsedTimer m_age;
};

class PulsingRingsView : public LoopingPicture {
 public:
  PulsingRingsView() : LoopingPicture(84, 2600) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A green bar on a grey track for each value, in equal shares of the width.
class BarChart : public QWidget {
 public:
  BarChart(Live<QList<qint64>> values, Live<qint64> maximum);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<qint64> m_values;
  qint64 m_maximum = 0;
};

// From 0 to 1; at 0 it runs to and fro.
class ProgressBar : public QWidget {
 public:
  explicit ProgressBar(Live<double> progress);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double m_progress = 0;
  Tween m_phase{[this] { update(); }};
};

// A soft star: `depth` is how far its valleys sink, as a share of the radius.
struct IndicatorShape {
  int points;
  double depth;
  double widthFactor = 1;
  double heightFactor = 1;
};

// The outline, around the origin, of a shape `amount` of the way from one to another.
QPainterPath indicatorOutline(const IndicatorShape& from, const IndicatorShape& to, double amount,
                              double radius);

}  // namespace kestrune::app
