// The app's tabs, from left to right.
#pragma once

#include <span>

#include "app/models/enums.h"
#include "app/ui_kit/icon.h"

namespace kestrune::app {

class App;
class Page;

struct Tab {
  PageLabel label;
  QString (*title)();
  Icon icon;
  const char* usageName;
  Page* (*makeFirstPage)(App&);
};

std::span<const Tab> appTabs();

}  // namespace kestrune::app
