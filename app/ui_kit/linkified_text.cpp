/*
 * Turns a plain text into a document with links. The constructor passes the text through
 * splitParagraphs(), and appendParagraph() writes each part at one shared cursor, marking what
 * linkPattern() matches and asking linkTarget() where it leads. A click is handed to the caller's
 * `open`, as the browser itself follows no link.
 */
#include "app/ui_kit/linkified_text.h"

#include <QRegularExpression>
#include <QTextBlock>

#include "app/ui_kit/scroll_view.h"
#include "app/ui_kit/theme.h"

namespace kestrune::app {
namespace {

constexpr QColor kLinkColor(0x00, 0x7A, 0xFF);
constexpr int kParagraphGap = 28;
constexpr char kApacheAddress[] = "http://www.apache.org/licenses/";

const QRegularExpression& linkPattern() {
  static const QRegularExpression pattern(R"(https?://[^\s<>)\]"]+)"
                                          R"(|[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"
                                          R"(|\b(?:[A-Za-z0-9-]+\.)+(?:com|org|net|io|dev)\b)");
  return pattern;
}

// The first line of a paragraph keeps its indent and inner blanks, so runs of them are reduced
// before the comparison.
bool isApacheLicenseHeading(const QString& paragraph) {
  return paragraph.simplified().startsWith("Apache License Version 2.0, January 2004") &&
         paragraph.contains(kApacheAddress);
}

void appendParagraph(QTextCursor& cursor, const QString& text, int gap,
                     Qt::Alignment alignment = Qt::AlignLeft) {
  QTextBlockFormat block;
  block.setAlignment(alignment);
  block.setTopMargin(gap);
  // A new document already has one empty block; inserting another at the start would leave a blank
  // line on top.
  cursor.atStart() ? cursor.setBlockFormat(block) : cursor.insertBlock(block);

  qsizetype written = 0;
  for (const QRegularExpressionMatch& match : linkPattern().globalMatch(text)) {
    QTextCharFormat link;
    link.setAnchor(true);
    link.setAnchorHref(linkTarget(match.captured()).toString(QUrl::FullyEncoded));
    link.setForeground(kLinkColor);
    link.setFontUnderline(true);
    // The empty format keeps text after a link from taking on the link's look and target.
    cursor.insertText(text.mid(written, match.capturedStart() - written), {});
    cursor.insertText(match.captured(), link);
    written = match.capturedEnd();
  }
  cursor.insertText(text.mid(written), {});
}

}  // namespace

QStringList splitParagraphs(QString text) {
  QStringList paragraphs;
  bool continues = false;
  // The pair goes first: were "\r" replaced before it, each "\r\n" would make two breaks and every
  // line a paragraph of its own.
  for (QString line : text.replace("\r\n", "\n").replace('\r', '\n').split('\n')) {
    while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
    if (line.isEmpty()) {
      continues = false;
    } else if (std::exchange(continues, true)) {
      paragraphs.back() += ' ' + line.trimmed();
    } else {
      paragraphs.append(line);
    }
  }
  return paragraphs;
}

QUrl linkTarget(const QString& link) {
  if (link.startsWith("http://") || link.startsWith("https://")) return QUrl(link);
  if (!link.contains('@')) return QUrl("https://" + link);
  QUrl mail("mailto:");
  // Set as a path, a "%" in the address stands for itself and is not read as an escape.
  mail.setPath(link);
  return mail;
}

LinkifiedText::LinkifiedText(const QString& text, std::function<void(const QUrl&)> open) {
  setFrameShape(NoFrame);
  setOpenLinks(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  useAppScrollbars(this);
  document()->setDocumentMargin(16);
  watch(
      this, [] { return theme(); },
      [this](const Theme& current) {
        QPalette colors = palette();
        colors.setColor(QPalette::Base, current.colorOf(ColorKey::tableCellBackground));
        colors.setColor(QPalette::Text, current.colorOf(ColorKey::textLabelText));
        setPalette(colors);
        setFont(appFont(18.6));
      });
  connect(this, &QTextBrowser::anchorClicked, this, std::move(open));

  QTextCursor cursor(document());
  cursor.beginEditBlock();
  for (const QString& paragraph : splitParagraphs(text)) {
    const int gap = cursor.atStart() ? 0 : kParagraphGap;
    if (isApacheLicenseHeading(paragraph)) {
      appendParagraph(cursor, "Apache License Version 2.0,", gap, Qt::AlignRight);
      appendParagraph(cursor, QString("January 2004 ") + kApacheAddress, 0);
    } else {
      appendParagraph(cursor, paragraph, gap);
    }
  }
  cursor.endEditBlock();
  moveCursor(QTextCursor::Start);
}

}  // namespace kestrune::app
