// A full-width button of an alert or an option sheet.
#pragma once

#include "app/ui_kit/icon.h"
#include "app/ui_kit/pressable.h"

namespace kestrune::app {

struct DialogButtonStyle {
  bool bold = false;
  bool destructive = false;
  bool large = false;
  bool lineAbove = true;
  bool lineBefore = false;
  Icon icon = Icon::none;
};

class DialogButton : public Pressable {
 public:
  DialogButton(const QString& key, const QString& label, Callback onTap, DialogButtonStyle style);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DialogButtonStyle m_style;
};

}  // namespace kestrune::app
