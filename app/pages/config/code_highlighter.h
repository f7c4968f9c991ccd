// Colours the text of a configuration or a script, in shades that suit the theme.
#pragma once

#include <QSyntaxHighlighter>

namespace kestrune::app {

enum class CodeLanguage { configuration, javaScript };

class CodeHighlighter : public QSyntaxHighlighter {
 public:
  CodeHighlighter(QTextDocument* document, CodeLanguage language);

 protected:
  void highlightBlock(const QString& line) override;

 private:
  CodeLanguage m_language;
};

}  // namespace kestrune::app
