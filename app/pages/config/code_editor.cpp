#include "app/pages/config/code_editor.h"

#include <QPainter>
#include <QRegularExpression>
#include <QTextBlock>

namespace kestrune::app {
namespace {

constexpr int kMarkedAroundCurrent = 200;
constexpr int kGutterPadding = 8;

}  // namespace

CodeEditor::CodeEditor(const QString& key, Binding<QString> text, CodeLanguage language,
                       bool readOnly)
    : AppTextArea(
          key, std::move(text),
          {.minLines = 1, .maxLines = 0, .size = 15, .monospace = true, .readOnly = readOnly}),
      m_gutter(new QWidget(this)) {
  new CodeHighlighter(document(), language);
  m_gutter->installEventFilter(this);
  connect(this, &QPlainTextEdit::updateRequest, this, [this] { arrangeGutter(); });

  m_searchAgain.setSingleShot(true);
  connect(&m_searchAgain, &QTimer::timeout, this, [this] { search(); });
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (finding.peek()) m_searchAgain.start(std::chrono::milliseconds(150));
  });
  listen(
      this, [this] { return std::pair(finding.get(), findOptions.get()); },
      [this] {
        search();
        moveMatch(0);
      });
  // Before the text is first laid out: moving the margins of an editor not yet shown leaves its
  // lines wrapped to the width without them, cut off at the right.
  arrangeGutter();
}

void CodeEditor::search() {
  m_matches.clear();
  const FindOptions& options = findOptions.peek();
  const QRegularExpression expression(
      options.regex ? options.pattern : QRegularExpression::escape(options.pattern),
      QRegularExpression::MultilineOption |
          (options.caseSensitive ? QRegularExpression::NoPatternOption
                                 : QRegularExpression::CaseInsensitiveOption));
  if (finding.peek() && !options.pattern.isEmpty() && expression.isValid()) {
    const QString text = this->text();
    for (const QRegularExpressionMatch& match : expression.globalMatch(text)) {
      if (match.capturedLength() == 0) continue;
      m_matches.push_back(
          {static_cast<int>(match.capturedStart()), static_cast<int>(match.capturedEnd())});
    }
  }
  const auto atCaret =
      std::ranges::lower_bound(m_matches, textCursor().selectionStart(), {}, &Match::start);
  m_result.set({atCaret == m_matches.end() ? 0 : static_cast<int>(atCaret - m_matches.begin()),
                static_cast<int>(m_matches.size())});
  markMatches();
}

void CodeEditor::moveMatch(int steps) {
  if (m_searchAgain.isActive()) {
    m_searchAgain.stop();
    search();
  }
  const auto [index, count] = m_result.peek();
  if (count == 0) return;
  m_result.set({(index + steps + count) % count, count});
  setTextCursor(cursorOver(m_matches[m_result.peek().index]));
  markMatches();
}

QTextCursor CodeEditor::cursorOver(Match match) const {
  QTextCursor cursor(document());
  cursor.setPosition(match.start);
  cursor.setPosition(match.end, QTextCursor::KeepAnchor);
  return cursor;
}

void CodeEditor::markMatches() {
  const auto [index, count] = m_result.peek();
  QList<QTextEdit::ExtraSelection> marks;
  const int end = std::min(count, index + kMarkedAroundCurrent);
  for (int i = std::max(0, index - kMarkedAroundCurrent); i < end; ++i) {
    QTextCharFormat format;
    format.setBackground(withOpacity(kWarningOrange, i == index ? 0.7 : 0.25));
    marks.append({cursorOver(m_matches[i]), format});
  }
  setExtraSelections(marks);
}

void CodeEditor::resizeEvent(QResizeEvent* event) {
  AppTextArea::resizeEvent(event);
  arrangeGutter();
}

void CodeEditor::arrangeGutter() {
  const int width = fontMetrics().horizontalAdvance(QString::number(std::max(blockCount(), 10))) +
                    2 * kGutterPadding;
  if (viewportMargins().left() != width) setViewportMargins(width, 0, 0, 0);
  m_gutter->setGeometry(0, 0, width, height());
  m_gutter->update();
}

bool CodeEditor::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Paint || watched != m_gutter) {
    return AppTextArea::eventFilter(watched, event);
  }
  paintGutter();
  return true;
}

void CodeEditor::paintGutter() {
  QPainter painter(m_gutter);
  painter.setFont(font());
  painter.setPen(withOpacity(kSecondaryGrey, 0.6));
  for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
    const double top = blockBoundingGeometry(block).translated(contentOffset()).top();
    if (top > height()) break;
    painter.drawText(QRectF(0, top, m_gutter->width() - kGutterPadding, fontMetrics().height()),
                     Qt::AlignRight, QString::number(block.blockNumber() + 1));
  }
}

}  // namespace kestrune::app
