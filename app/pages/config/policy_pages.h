// Where rules send traffic: choosing a policy, and replacing one in every rule that has it.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;
class ConfigDocument;

// Offers the built-in policies, the groups and the servers of the profile in use.
Page* policyChoicePage(App& app, Binding<QString> policy);

class ReplacePolicyPage : public TablePage {
 public:
  ReplacePolicyPage(App& app, ConfigDocument& document);

 private:
  Observable<QString> m_find;
  Observable<QString> m_replacement;
};

}  // namespace kestrune::app
