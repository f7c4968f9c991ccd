// Edits one line of a section with the rows that its kind lists.
#pragma once

#include "app/pages/config/section_kinds.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class LineEditorPage : public TablePage {
 public:
  // Without a line it makes a new one.
  LineEditorPage(App& app, SectionKind kind, const std::optional<QString>& line,
                 std::function<void(const QString& line)> onSave);

 private:
  void addRow(TableSection& rows, const FormRow& row);
  void addScriptActions();
  Binding<QString> value(const QString& key);
  bool isShown(const FormRow& row) const;
  bool isComplete() const;
  LineValues trimmedValues() const;
  void save();

  App& m_app;
  SectionKind m_kind;
  QString m_before;
  std::function<void(const QString&)> m_onSave;
  Observable<LineValues> m_values;
};

}  // namespace kestrune::app
