/*
 * Builds a bar of three buttons that act on whichever field has the focus, and paints its
 * background with a hairline along the top.
 */
#include "app/ui_kit/input_accessory_bar.h"

#include <QBoxLayout>
#include <QPainter>

#include "app/l10n/app_strings.h"
#include "app/ui_kit/buttons.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/gestures.h"

namespace kestrune::app {

InputAccessoryBar::InputAccessoryBar(QWidget* stage) : QWidget(stage) {
  setFixedHeight(44);
  hide();
  keepTextFocus(this);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 0, 8, 0);
  const auto add = [layout](PlainButton* button) {
    // A button that took the focus itself would leave the bar with no field to move on from.
    button->padding(10).setFocusPolicy(Qt::NoFocus);
    layout->addWidget(button);
  };
  add(new PlainButton("input_accessory_previous", Icon::chevronUp,
                      [this] { focusPreviousChild(); }));
  add(new PlainButton("input_accessory_next", Icon::chevronDown, [this] { focusNextChild(); }));
  layout->addStretch();
  // The focus is looked up at the press, since it moves while the bar lives, and there may be
  // none.
  add(new PlainButton("input_accessory_done", AppStrings::done(), [stage] {
    if (QWidget* focus = stage->focusWidget()) focus->clearFocus();
  }));
}

void InputAccessoryBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(theme().isDark() ? 0x2C2C2E : 0xD1D3D9));
  paintHairline(painter, 0, width(), 1, QColor(theme().isDark() ? 0x3A3A3C : 0xB6B6BB));
}

}  // namespace kestrune::app
