// Edits a whole text: a configuration file, a module or a script. It asks before changes are lost.
#pragma once

#include "app/pages/config/code_highlighter.h"
#include "app/ui_kit/page.h"

class QVBoxLayout;

namespace kestrune::app {

class App;
class CodeEditor;

class TextEditorPage : public Page {
 public:
  // The page closes once `save` has succeeded, and shows its failure.
  TextEditorPage(const QString& title, const QString& text, CodeLanguage language,
                 std::function<Future<void>(const QString&)> save);

  QString text() const { return m_text.peek(); }

  // Lets another device edit the text for as long as the page is open, and shows the link.
  TextEditorPage* serveToNetwork(App& app);

 private:
  Future<bool> mayLeave();
  Future<void> saveText();

  QString m_saved;
  Observable<QString> m_text;
  Observable<QString> m_link;
  bool m_crlf;
  std::function<Future<void>(const QString&)> m_save;
  QVBoxLayout* m_layout;
};

// An editor under its find panel, with the search on the page's bar and on Ctrl+F.
QVBoxLayout* setEditorBody(Page& page, CodeEditor* editor);

}  // namespace kestrune::app
