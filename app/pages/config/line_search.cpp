#include "app/pages/config/line_search.h"

namespace kestrune::app {
namespace {

// Null where the text holds any other character than ASCII. Qt's own lower-casing looks every
// character up in its tables, which for so many lines would cost more than the search saves.
QString asciiLowered(const QString& text) {
  QString lowered(text.size(), Qt::Uninitialized);
  QChar* out = lowered.data();
  for (const QChar c : text) {
    const char16_t unit = c.unicode();
    if (unit >= 0x80) return {};
    *out++ = QChar(unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit);
  }
  return lowered;
}

}  // namespace

LineSearch::LineSearch(const QStringList& lines) : m_lines(lines) {
  m_lowered.reserve(lines.size());
  for (const QString& line : lines) m_lowered << asciiLowered(line);
}

QList<qsizetype> LineSearch::find(const QString& query) const {
  QList<qsizetype> places;
  const QString lowered = asciiLowered(query);
  for (qsizetype i = 0; i < m_lines.size(); ++i) {
    const QString& line = m_lowered.at(i);
    if (!lowered.isNull() && !line.isNull() ? line.contains(lowered)
                                            : m_lines.at(i).contains(query, Qt::CaseInsensitive)) {
      places << i;
    }
  }
  return places;
}

}  // namespace kestrune::app
