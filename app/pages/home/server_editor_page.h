// Adds a server or a subscription, or edits one. The rows of each type are node_types.h's, and what
// is made from them is node_draft.h's.
#pragma once

#include "app/pages/home/model/node_catalogue.h"
#include "app/profiles/nodes/node_draft.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class ServerEditorPage : public TablePage {
 public:
  explicit ServerEditorPage(App& app);
  ServerEditorPage(App& app, const Profile& subscription);
  // The node has a map, of a type that the editor knows.
  ServerEditorPage(App& app, const Node& node);

 private:
  // `profileId` is that of the subscription, or of the profile that holds the server.
  ServerEditorPage(App& app, NodeDraft draft, std::optional<qint64> profileId);

  void addRow(TableSection& rows, const NodeTextField& field);
  void addRow(TableSection& rows, const NodeOptionField& field);
  void addRow(TableSection& rows, const NodeSwitchField& field);
  void addRow(TableSection& rows, const NodeFilterField& field);
  void addActions();
  Page* typeListPage();
  Page* optionPage(const NodeOptionField& field);
  void chooseFlag();

  bool editsServer() const { return !m_draft->original.empty(); }
  QString originalName() const;
  void save();
  void remove();
  void share();
  void copyUrl();
  // Closes the page once the change is through, and shows its failure even after the page has
  // gone. Gives the change.
  Future<void> finishWith(const Future<void>& change);

  App& m_app;
  Observable<NodeDraft> m_draft;
  std::optional<qint64> m_profileId;
  Observable<bool> m_filterExpanded;
  Observable<bool> m_busy;
};

}  // namespace kestrune::app
