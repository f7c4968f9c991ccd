#include "app/pages/config/line_search.h"

#include <numeric>

namespace kestrune::app {
namespace {

// Writes `text` lower-cased to `out`, as far as it holds ASCII alone; says whether it did. Qt's own
// lower-casing looks every character up in its tables.
bool lowerAscii(QStringView text, QChar* out) {
  for (const QChar c : text) {
    const char16_t unit = c.unicode();
    if (unit >= 0x80) return false;
    *out++ = QChar(unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit);
  }
  return true;
}

}  // namespace

LineSearch::LineSearch(const QStringList& lines) : m_lines(lines) {
  m_lowered.resize(std::transform_reduce(lines.begin(), lines.end(), qsizetype(0), std::plus(),
                                         [](const QString& line) { return line.size(); }));
  m_starts.reserve(lines.size());
  qsizetype end = 0;
  for (const QString& line : lines) {
    const bool ascii = lowerAscii(line, m_lowered.data() + end);
    m_starts << (ascii ? end : -1);
    if (ascii) end += line.size();
  }
  m_lowered.truncate(end);
}

QList<qsizetype> LineSearch::find(const QString& query) const {
  QString lowered(query.size(), Qt::Uninitialized);
  const bool ascii = lowerAscii(query, lowered.data());
  QList<qsizetype> places;
  for (qsizetype i = 0; i < m_lines.size(); ++i) {
    const QString& line = m_lines.at(i);
    const qsizetype start = m_starts.at(i);
    if (ascii && start >= 0 ? QStringView(m_lowered).sliced(start, line.size()).contains(lowered)
                            : line.contains(query, Qt::CaseInsensitive)) {
      places << i;
    }
  }
  return places;
}

}  // namespace kestrune::app
