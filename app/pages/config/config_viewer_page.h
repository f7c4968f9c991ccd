// A configuration file to read: its text, or the rules that it holds.
#pragma once

#include "app/ui_kit/page.h"

namespace kestrune::app {

class ConfigDocument;

class ConfigViewerPage : public Page {
 public:
  explicit ConfigViewerPage(ConfigDocument& document);

 private:
  Observable<int> m_view;
};

}  // namespace kestrune::app
