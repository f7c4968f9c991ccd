// The user's policy groups, which rules can name. They belong to the app's settings, and so serve
// every configuration file.
#pragma once

#include "app/models/selection_props.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class PolicyGroupsPage : public TablePage {
 public:
  explicit PolicyGroupsPage(App& app);
};

class PolicyGroupEditor : public TablePage {
 public:
  // `group` has no name when it is a new one.
  PolicyGroupEditor(App& app, const PolicyGroupProps& group);

 private:
  using ServerNames = QMap<QString, QStringList>;  // by the profile's display name

  void addSubscriptionRows();
  void loadPolicyGroupCandidates();
  // Makes the chosen profiles' servers that match the expression the first members.
  void filterPolicyGroupCandidates();
  Page* membersPage();
  void save();

  App& m_app;
  QString m_storedName;
  Observable<PolicyGroupProps> m_group;
  ServerNames m_candidates;
};

}  // namespace kestrune::app
