#include "app/config_compile/config_sections.h"

#include <algorithm>

namespace kestrune::app {
namespace {

QStringView contentOf(QStringView row) {
  if (row.startsWith(QChar::ByteOrderMark)) row = row.mid(1);
  return row.trimmed();
}

bool isIgnored(QStringView line) {
  return line.isEmpty() || line.startsWith(u'#') || line.startsWith(u"//");
}

bool isHeader(QStringView line) { return line.startsWith(u'[') && line.endsWith(u']'); }

}  // namespace

ConfigSections::ConfigSections(const QString& text) : m_rows(text.split(u'\n')) { reindex(); }

void ConfigSections::reindex() {
  m_sections.clear();
  Section* open = nullptr;
  for (qsizetype row = 0; row < m_rows.size(); ++row) {
    const QStringView line = contentOf(m_rows.at(row));
    if (isIgnored(line)) continue;
    if (isHeader(line)) {
      open = &m_sections[line.sliced(1, line.size() - 2).trimmed().toString()];
      open->lastHeader = row;
    } else if (open != nullptr) {
      open->rows.append(row);
    }
  }
}

QString ConfigSections::text() const { return m_rows.join(u'\n'); }

bool ConfigSections::hasSection(QStringView name) const {
  return m_sections.contains(name.toString());
}

QList<qsizetype> ConfigSections::rowsOf(QStringView name) const {
  return m_sections.value(name.toString()).rows;
}

QStringList ConfigSections::sectionLines(QStringView name) const {
  QStringList lines;
  for (const qsizetype row : rowsOf(name)) lines.append(contentOf(m_rows.at(row)).toString());
  return lines;
}

QString ConfigSections::toRow(const QString& line) const {
  QString row = line.trimmed().replace(u'\n', u' ').remove(u'\r');
  if (m_rows.first().endsWith(u'\r')) row += u'\r';
  return row;
}

void ConfigSections::appendLines(QStringView name, const QStringList& lines) {
  if (lines.isEmpty()) return;
  // The last row is the empty one behind the final line feed.
  if (!m_rows.last().isEmpty()) {
    if (m_rows.first().endsWith(u'\r') && !m_rows.last().endsWith(u'\r')) m_rows.last() += u'\r';
    m_rows.append(QString());
  }
  QStringList added;
  qsizetype at = m_rows.size() - 1;
  if (const auto found = m_sections.constFind(name.toString()); found != m_sections.cend()) {
    at = (found->rows.isEmpty() ? found->lastHeader : found->rows.last()) + 1;
    // Comments right under the header of an empty section introduce its lines.
    while (found->rows.isEmpty() && contentOf(m_rows.at(at)).startsWith(u'#')) ++at;
  } else {
    if (at > 0 && !contentOf(m_rows.at(at - 1)).isEmpty()) added.append(toRow({}));
    added.append(toRow(u'[' + name.toString() + u']'));
  }
  for (const QString& line : lines) added.append(toRow(line));
  m_rows = m_rows.first(at) + added + m_rows.sliced(at);
  reindex();
}

void ConfigSections::insertLine(QStringView name, qsizetype position, const QString& line) {
  const QList<qsizetype> rows = rowsOf(name);
  if (position >= rows.size()) return appendLines(name, {line});
  if (position < 0) return;
  // The comments right above a line belong to it, unless they open the section.
  qsizetype at = rows.at(position);
  while (position > 0 && contentOf(m_rows.at(at - 1)).startsWith(u'#')) --at;
  m_rows.insert(at, toRow(line));
  reindex();
}

void ConfigSections::replaceLine(QStringView name, qsizetype position, const QString& line) {
  const qsizetype row = rowsOf(name).value(position, -1);
  if (row < 0) return;
  m_rows[row] = toRow(line);
  reindex();
}

void ConfigSections::removeLine(QStringView name, qsizetype position) {
  const qsizetype row = rowsOf(name).value(position, -1);
  if (row < 0) return;
  m_rows.removeAt(row);
  reindex();
}

void ConfigSections::moveLine(QStringView name, qsizetype from, qsizetype to) {
  const QStringList lines = sectionLines(name);
  if (from == to || std::min(from, to) < 0 || std::max(from, to) >= lines.size()) return;
  removeLine(name, from);
  insertLine(name, to, lines.at(from));
}

void ConfigSections::setLines(QStringView name, const QStringList& lines) {
  const QList<qsizetype> rows = rowsOf(name);
  for (qsizetype i = rows.size() - 1; i >= 0; --i) {
    if (i >= lines.size()) {
      m_rows.removeAt(rows.at(i));
    } else if (contentOf(m_rows.at(rows.at(i))) != lines.at(i)) {
      m_rows[rows.at(i)] = toRow(lines.at(i));
    }
  }
  reindex();
  appendLines(name, lines.mid(rows.size()));
}

void ConfigSections::setValue(QStringView name, const QString& key, const QString& value,
                              Qt::CaseSensitivity keyCase) {
  const QString line = key + " = " + value.trimmed();
  const QStringList lines = sectionLines(name);
  bool written = value.trimmed().isEmpty();
  // From the end: the last line with a key is the one that counts.
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    const auto entry = splitKeyValue(lines.at(i));
    if (!entry || entry->key.compare(key, keyCase) != 0) continue;
    if (written) {
      removeLine(name, i);
    } else if (entry->value != value.trimmed()) {
      replaceLine(name, i, line);
    }
    written = true;
  }
  if (!written) appendLines(name, {line});
}

ConfigSections parseConfigSections(const QString& text) { return ConfigSections(text); }

bool isSectionLine(const QString& line) {
  return !isIgnored(contentOf(line)) && !isHeader(contentOf(line));
}

std::optional<KeyValue> splitKeyValue(const QString& line) {
  const qsizetype at = line.indexOf(u'=');
  if (at < 0) return std::nullopt;
  return KeyValue{line.first(at).trimmed(), line.sliced(at + 1).trimmed()};
}

GeneralSection parseGeneralSection(const ConfigSections& sections) {
  GeneralSection general;
  for (const QString& line : sections.sectionLines(section::kGeneral)) {
    if (const auto entry = splitKeyValue(line)) general.insert(entry->key, entry->value);
  }
  return general;
}

std::optional<bool> parseOptionalBool(const QString& text) {
  const QString word = text.trimmed().toLower();
  if (word == u"true" || word == u"1" || word == u"yes" || word == u"on") return true;
  if (word == u"false" || word == u"0" || word == u"no" || word == u"off") return false;
  return std::nullopt;
}

bool parseBoolOption(const QString& text, bool fallback) {
  return parseOptionalBool(text).value_or(fallback);
}

int parseIntOption(const QString& text, int fallback) {
  bool ok = false;
  const int number = text.toInt(&ok);
  return ok ? number : fallback;
}

QStringList splitCommaList(const QString& text) {
  QStringList items;
  for (const QStringView item : QStringView(text).split(u',')) {
    if (!item.trimmed().isEmpty()) items.append(item.trimmed().toString());
  }
  return items;
}

QStringList splitWords(const QString& text) {
  return text.simplified().split(u' ', Qt::SkipEmptyParts);
}

}  // namespace kestrune::app
