// The lines of one section: searched, added, edited, reordered and deleted. Made for thousands.
#pragma once

#include <QSet>

#include "app/pages/config/line_search.h"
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
  void growKeys(qsizetype count);
  QWidget* buildRow(int index);
  void showMenu();
  void addLine();
  void editLine(int index, const QString& line);
  void removeLines(const QSet<int>& indexes);

  App& m_app;
  ConfigDocument& m_document;
  SectionKind m_kind;
  Derived<QStringList> m_lines;
  // Made once for each version of the lines, and the keys once for each place, rather than at every
  // key typed into the search: for a hundred thousand lines, that was most of the time it took.
  Derived<QList<size_t>> m_revisions;
  Derived<std::shared_ptr<const LineSearch>> m_search;  // made at the first search
  QStringList m_keys;  // of the rows, by their place in the section
  Observable<bool> m_editing;
  Observable<QSet<int>> m_selected;
};

}  // namespace kestrune::app
