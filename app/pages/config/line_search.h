// The search of a section's lines, which can number a hundred thousand and are searched again at
// every key typed.
#pragma once

#include <QStringList>

namespace kestrune::app {

class LineSearch {
 public:
  explicit LineSearch(const QStringList& lines);

  // The places of the lines that hold `query`, in order: those where QString::contains finds it
  // without regard to case. Qt folds the case of each character it compares, which for so many
  // lines takes frames; a line and a query of ASCII alone, as most are, are compared here as they
  // were lower-cased once, which finds the same.
  QList<qsizetype> find(const QString& query) const;

 private:
  QStringList m_lines;
  // The lines of ASCII alone lower-cased, one after the other in one string, as a hundred thousand
  // of their own would take as long to allocate as the search saves; and where each starts in it,
  // or -1 for a line with other characters.
  QString m_lowered;
  QList<qsizetype> m_starts;
};

}  // namespace kestrune::app
