// The lines of one section: searched, added, edited, reordered and deleted. Made for thousands.
#pragma once

#include <QSet>

#include "app/pages/config/section_kinds.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

class App;
class ConfigDocument;

class SectionPage : public Page {
 public:
  SectionPage(App& app, ConfigDocument& document, SectionKind kind);

 private:
  std::vector<ListItem> items();
  QString rowKey(int index) const;
  QWidget* buildRow(int index, const QString& line);
  void showMenu();
  void addLine();
  void editLine(int index, const QString& line);
  void removeLines(const QSet<int>& indexes);

  App& m_app;
  ConfigDocument& m_document;
  SectionKind m_kind;
  Derived<QStringList> m_lines;
  Observable<bool> m_editing;
  Observable<QSet<int>> m_selected;
};

}  // namespace kestrune::app
