// Tells which of the rules in force a destination would meet.
#pragma once

#include "app/config_compile/rule_tester.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class TestRulesPage : public TablePage {
 public:
  explicit TestRulesPage(App& app);

 private:
  void test(App& app);

  Observable<QString> m_destination;
  Observable<std::optional<RuleTestResult>> m_result;
};

}  // namespace kestrune::app
