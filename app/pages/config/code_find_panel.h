// The bar above a code editor while a search is open in it: the pattern and its two switches, which
// match is current, and the way to the others. One line in a wide window, two in a narrow one.
#pragma once

#include <QWidget>

class QBoxLayout;

namespace kestrune::app {

class CodeEditor;

class CodeFindPanel : public QWidget {
 public:
  explicit CodeFindPanel(CodeEditor& editor);

 protected:
  bool event(QEvent* event) override;

 private:
  CodeEditor& m_editor;
  QWidget* m_searchGroup;
  QBoxLayout* m_layout;
};

}  // namespace kestrune::app
