// A text in the sectioned configuration dialect, for reading and for editing.
//
//   # a comment
//   [General]
//   dns-server = 1.1.1.1
//   [Rule]
//   FINAL,PROXY
//
// A section's lines are its trimmed lines without blanks and comments, across every header of its
// name. An edit changes only the lines that it names: comments, unknown sections, spacing and line
// endings stay as they were. A plain value; nothing here fails.
#pragma once

#include <QHash>
#include <QStringList>
#include <optional>

namespace kestrune::app {

namespace section {
inline constexpr QStringView kGeneral = u"General";
inline constexpr QStringView kRule = u"Rule";
inline constexpr QStringView kHost = u"Host";
inline constexpr QStringView kUrlRewrite = u"URL Rewrite";
inline constexpr QStringView kHeaderRewrite = u"Header Rewrite";
inline constexpr QStringView kBodyRewrite = u"Body Rewrite";
inline constexpr QStringView kMapLocal = u"Map Local";
inline constexpr QStringView kMitm = u"MITM";
inline constexpr QStringView kScript = u"Script";
}  // namespace section

class ConfigSections {
 public:
  ConfigSections() : ConfigSections(QString()) {}
  explicit ConfigSections(const QString& text);

  QString text() const;
  bool operator==(const ConfigSections& other) const { return m_rows == other.m_rows; }

  bool hasSection(QStringView name) const;
  QStringList sectionLines(QStringView name) const;

  // Positions count the section's lines. An edit at a position that does not exist does nothing,
  // except that an insertion past the end appends, and opens the section if it has to.
  void insertLine(QStringView name, qsizetype position, const QString& line);
  void appendLines(QStringView name, const QStringList& lines);
  void replaceLine(QStringView name, qsizetype position, const QString& line);
  void removeLine(QStringView name, qsizetype position);
  void moveLine(QStringView name, qsizetype from, qsizetype to);
  // Rewrites the section's lines where they stand, appending or removing what differs in number.
  void setLines(QStringView name, const QStringList& lines);

  // Makes "key = value" the one line with that key. An empty value removes the key.
  void setValue(QStringView name, const QString& key, const QString& value,
                Qt::CaseSensitivity keyCase = Qt::CaseSensitive);

 private:
  struct Section {
    qsizetype lastHeader = 0;
    QList<qsizetype> rows;
  };

  void reindex();
  QList<qsizetype> rowsOf(QStringView name) const;
  QString toRow(const QString& line) const;

  QStringList m_rows;  // the text split at line feeds; a carriage return stays with its row
  QHash<QString, Section> m_sections;
};

ConfigSections parseConfigSections(const QString& text);

// Whether a line would be read back as a line of its section, not as a comment or a header.
bool isSectionLine(const QString& line);

struct KeyValue {
  QString key;
  QString value;
};
// The trimmed halves around the first "=".
std::optional<KeyValue> splitKeyValue(const QString& line);

using GeneralSection = QHash<QString, QString>;
GeneralSection parseGeneralSection(const ConfigSections& sections);

// "true", "1", "yes" and "on", or their opposites, in any case.
std::optional<bool> parseOptionalBool(const QString& text);
bool parseBoolOption(const QString& text, bool fallback);
int parseIntOption(const QString& text, int fallback);
// The trimmed, non-empty items between commas.
QStringList splitCommaList(const QString& text);
// The pieces between runs of white space.
QStringList splitWords(const QString& text);

}  // namespace kestrune::app
