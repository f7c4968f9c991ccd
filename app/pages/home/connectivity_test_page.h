// How servers are tested: the method, and the values of the URL test.
#pragma once

#include "app/models/enums.h"
#include "app/ui_kit/choice_page.h"

namespace kestrune::app {

class App;

class ConnectivityTestPage : public ChoicePage {
 public:
  explicit ConnectivityTestPage(App& app);
};

// "TCP", "ICMP" or "CONNECT".
inline QString connectivityMethodLabel(ConnectivityTestMethod method) {
  return enumName(method).toUpper();
}

}  // namespace kestrune::app
