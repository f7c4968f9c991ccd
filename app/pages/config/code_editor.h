// The editor of configurations and scripts: highlighted text with line numbers, and a search.
#pragma once

#include <QTimer>

#include "app/pages/config/code_highlighter.h"
#include "app/ui_kit/text_field.h"

namespace kestrune::app {

struct FindOptions {
  QString pattern;
  bool caseSensitive = false;
  bool regex = false;
  bool operator==(const FindOptions&) const = default;
};

struct FindResult {
  int index = 0;  // of the current match
  int count = 0;
  bool operator==(const FindResult&) const = default;
};

class CodeEditor : public AppTextArea {
 public:
  CodeEditor(const QString& key, Binding<QString> text, CodeLanguage language,
             bool readOnly = false);

  // While a search is open it follows the options and the text.
  Observable<bool> finding;
  Observable<FindOptions> findOptions;
  const Readable<FindResult>& findResult() const { return m_result; }
  // Selects the match `steps` away, going round at the ends.
  void moveMatch(int steps);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Match {
    int start;
    int end;
  };

  void search();
  QTextCursor cursorOver(Match match) const;
  void markMatches();
  void arrangeGutter();
  void paintGutter();

  QWidget* m_gutter;
  QTimer m_searchAgain;
  std::vector<Match> m_matches;
  Observable<FindResult> m_result;
};

}  // namespace kestrune::app
