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
  QStringList m_lowered;  // null for a line with any other character than ASCII
};

}  // namespace kestrune::app
