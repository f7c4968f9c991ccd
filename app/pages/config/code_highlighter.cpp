#include "app/pages/config/code_highlighter.h"

#include <QRegularExpression>

#include "app/ui_kit/theme.h"

namespace kestrune::app {
namespace {

// Each expression has one group for each of these, in this order.
enum Token { comment = 1, heading, keyword, literal, refusal };

const QRegularExpression& tokensOf(CodeLanguage language) {
  static const QRegularExpression configuration(
      R"((^\s*(?:#|//).*)|(^\s*\[.*\]\s*$)|(^[\s-]*[A-Z][A-Z0-9-]*(?=,)|^[\s-]*[\w.*+-]+(?=\s*=|:\s|:$)))"
      R"(|(\b(?:DIRECT|PROXY|true|false)\b)|(\b(?:REJECT|reject)[\w-]*))");
  static const QRegularExpression javaScript(
      R"((//.*|/\*.*?(?:\*/|$))|(\b(?:async|await|break|case|catch|class|const|continue|default|)"
      R"(delete|do|else|finally|for|function|if|in|instanceof|let|new|of|return|switch|this|throw|)"
      R"(try|typeof|var|while)\b)|(\b(?:\d[\w.]*|true|false|null|undefined)\b))"
      R"(|("(?:\\.|[^"\\])*+"|'(?:\\.|[^'\\])*+'|`(?:\\.|[^`\\])*+`))");
  return language == CodeLanguage::configuration ? configuration : javaScript;
}

QColor colorOf(int token) {
  constexpr QRgb light[] = {0x8E8E93, 0xA03CB4, 0x2473BD, 0x1E8A3C, 0xD7301F};
  constexpr QRgb dark[] = {0x8E8E93, 0xDA8FFF, 0x64B0F5, 0x5FD37A, 0xFF6961};
  return (theme().isDark() ? dark : light)[token - comment];
}

}  // namespace

CodeHighlighter::CodeHighlighter(QTextDocument* document, CodeLanguage language)
    : QSyntaxHighlighter(document), m_language(language) {
  listen(
      this, [] { return theme().isDark(); }, [this] { rehighlight(); });
}

void CodeHighlighter::highlightBlock(const QString& line) {
  constexpr int kInComment = 1;
  qsizetype start = 0;
  setCurrentBlockState(0);
  if (previousBlockState() == kInComment) {
    const qsizetype end = line.indexOf(u"*/");
    start = end < 0 ? line.size() : end + 2;
    setFormat(0, static_cast<int>(start), colorOf(comment));
    if (end < 0) setCurrentBlockState(kInComment);
  }
  for (const QRegularExpressionMatch& match : tokensOf(m_language).globalMatch(line, start)) {
    const QStringView text = match.capturedView();
    setFormat(static_cast<int>(match.capturedStart()), static_cast<int>(text.size()),
              colorOf(match.lastCapturedIndex()));
    if (text.startsWith(u"/*") && !text.endsWith(u"*/")) setCurrentBlockState(kInComment);
  }
}

}  // namespace kestrune::app
