// A long plain text as scrolling paragraphs, in which web and e-mail addresses are links.
#pragma once

#include <QTextBrowser>
#include <QUrl>
#include <functional>

namespace kestrune::app {

// Splits at blank lines, and joins the lines of each paragraph with blanks.
QStringList splitParagraphs(QString text);

// Where a link in such a text leads: always an http, https or mailto URL, or else an invalid one.
QUrl linkTarget(const QString& link);

class LinkifiedText : public QTextBrowser {
 public:
  LinkifiedText(const QString& text, std::function<void(const QUrl&)> open);
};

}  // namespace kestrune::app
