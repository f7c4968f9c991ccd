// A few actions to choose from, at the bottom of the window, above a "Cancel" row ("sheet_cancel").
#pragma once

#include <vector>

#include "app/ui_kit/icon.h"
#include "app/ui_kit/live.h"

namespace kestrune::app {

struct MenuAction {
  QString key;
  QString label;
  Callback onChosen;
  Icon icon = Icon::none;
  bool destructive = false;
};

struct OptionSheetOptions {
  QString header;
  bool large = false;
};

// The sheet closes before the chosen action runs, and no action runs once `context` is gone.
void showOptionSheet(QObject* context, std::vector<MenuAction> actions,
                     OptionSheetOptions options = {});

}  // namespace kestrune::app
