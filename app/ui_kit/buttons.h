// The small controls that sit in rows and bars.
#pragma once

#include "app/ui_kit/icon.h"
#include "app/ui_kit/pressable.h"
#include "app/ui_kit/theme.h"

namespace kestrune::app {

// An icon, a text or both, that dims while pressed. The setters return the button, for chaining.
class PlainButton : public Pressable {
 public:
  // A change of icon cross-fades.
  PlainButton(const QString& key, Live<Icon> icon, Callback onPress);
  PlainButton(const QString& key, Text label, Callback onPress);

  PlainButton& icon(Live<Icon> icon);
  PlainButton& iconSize(int size);
  PlainButton& textSize(double size, QFont::Weight weight = QFont::Normal);
  PlainButton& color(Ink color);
  PlainButton& padding(int horizontal, int vertical = 6);
  // Also what a screen reader calls an icon button. A label cut for want of room is the tooltip
  // instead, whole.
  PlainButton& tooltip(const QString& text);
  PlainButton& enabledWhen(Flag enabled);
  PlainButton& visibleWhen(Flag visible);
  // The icon turns meanwhile, and finishes its turn afterwards.
  PlainButton& spinningWhen(Flag spinning);
  // Shrinks while pressed instead of dimming.
  PlainButton& shrinks();
  // On a filled pill, or a circle if it is only an icon.
  PlainButton& filled(Ink background);
  // Gives up its padding, where its row is short of room, before its label is cut.
  PlainButton& keepsLabel();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QFont labelFont() const { return appFont(m_textSize, m_weight); }
  // What is left of the padding at either side once the layout has squeezed the button.
  int horizontalPadding() const;
  void showCutLabel();
  void turn();

  Icon m_icon = Icon::none;
  Icon m_previousIcon = Icon::none;
  QString m_label;
  QString m_tooltip;
  int m_iconSize = 20;
  double m_textSize = 17;
  QFont::Weight m_weight = QFont::Normal;
  QSize m_padding{6, 6};
  QColor m_color = kAccentBlue;
  QColor m_background = Qt::transparent;
  QObject* m_colorFeed = nullptr;
  bool m_shrinks = false;
  bool m_keepsLabel = false;
  bool m_spinning = false;
  Tween m_iconChange{[this] { update(); }, 1};
  Tween m_rotation{[this] { update(); }};
};

// A white plus on a green disc.
PlainButton* addCircleButton(const QString& key, Callback onPress);

// The eye beside a secret field.
PlainButton* revealToggleButton(const QString& key, Binding<bool> revealed);

// Shows its owner's value: a click asks for the opposite, and the thumb moves once the value does.
class AppSwitch : public Pressable {
 public:
  AppSwitch(const QString& key, Flag value, std::function<void(bool)> onChanged);

  bool isOn() const { return m_on; }
  QSize sizeHint() const override { return {55, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_on = false;
  Tween m_position{[this] { update(); }};
};

// A small text on a pill. One that is removable shows a cross.
PlainButton* tagChip(const QString& label, bool removable, Callback onPress);

// One choice among a few, side by side. A segment's key is the control's, "_" and its index, unless
// `keys` gives them.
class SegmentedControl : public QWidget {
 public:
  SegmentedControl(const QString& key, const QStringList& labels, Binding<int> current,
                   const QStringList& keys = {});

  // For a page whose colours are fixed.
  void keepLight() { m_alwaysLight = true; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  static int naturalWidth(const QString& label);
  QList<QRectF> segmentRects() const;

  QStringList m_labels;
  QList<QWidget*> m_segments;
  bool m_alwaysLight = false;
  Tween m_position{[this] { update(); }};
};

}  // namespace kestrune::app
