// The bar at the top of a page: a back or close button, the title, and the page's actions.
#pragma once

#include <QBoxLayout>

#include "app/ui_kit/buttons.h"

namespace kestrune::app {

class NavigationBar : public QWidget {
 public:
  explicit NavigationBar(Text title);

  // For a title that needs the page's members.
  void setTitle(Text title);
  // Instead of the theme's. The texts and icons are then white.
  void setColor(const QColor& color) { m_color.set(color); }
  // The colour of texts and icons on this bar.
  Ink foreground() const;

  // At the right end, in the order of adding.
  PlainButton& addAction(const QString& key, Live<Icon> icon, const QString& tooltip,
                         Callback onPress);
  PlainButton& addTextAction(const QString& key, Text label, Callback onPress);
  // At the left end, after the back button if there is one.
  PlainButton& addLeadingAction(const QString& key, Live<Icon> icon, const QString& tooltip,
                                Callback onPress);
  PlainButton& addLeadingTextAction(const QString& key, Text label, Callback onPress);

  // Takes the place of the title, between the two groups of buttons.
  void setTitleView(QWidget* view);
  // A running line along the bottom edge.
  void setBusy(Flag busy);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  static QFont titleFont();
  QRect titleBox() const;
  PlainButton& adopt(QBoxLayout* side, PlainButton* button);

  Observable<QColor> m_color;
  QHBoxLayout* m_leading = new QHBoxLayout;
  QHBoxLayout* m_middle = new QHBoxLayout;
  QHBoxLayout* m_trailing = new QHBoxLayout;
  QWidget* m_titleView = nullptr;
  bool m_busy = false;
  Tween m_busyPhase{[this] { update(0, height() - 2, width(), 2); }};
};

}  // namespace kestrune::app
