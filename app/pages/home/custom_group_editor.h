// Edits one custom group: its members come from an expression, with a live preview, or are picked.
#pragma once

#include "app/pages/home/model/node_catalogue.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

class App;

class CustomGroupEditor : public Page {
 public:
  // A group without a name is a new one.
  CustomGroupEditor(App& app, const CustomGroupProps& initial,
                    std::function<void(const CustomGroupProps&)> onDone);

 private:
  std::vector<ListItem> listItems();
  QWidget* buildForm();
  QWidget* buildProfileRow(const QString& key, const Profile& profile);
  void toggleMember(QStringList CustomGroupProps::*list, const QString& name);
  // Whether the configuration would have something else of the group's name.
  bool namesSomethingElse(const CustomGroupProps& group, const QString& storedName) const;

  App& m_app;
  NodeCatalogue m_catalogue;
  Observable<CustomGroupProps> m_group;
  Derived<QString> m_expression{[this] { return m_group->regex.trimmed(); }};
  Observable<QSet<qint64>> m_collapsed;
};

}  // namespace kestrune::app
