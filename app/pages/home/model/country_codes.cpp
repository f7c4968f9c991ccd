#include "app/pages/home/model/country_codes.h"

#include <QRegularExpression>

#include "app/pages/home/model/country_tables.h"

namespace kestrune::app {
namespace {

constexpr char32_t kIndicatorA = 0x1F1E6;

QRegularExpressionMatch findFlagEmoji(const QString& name) {
  static const QRegularExpression pair(R"([\x{1F1E6}-\x{1F1FF}]{2})");
  return pair.match(name);
}

QString normalized(const QString& letters) {
  const QString code = letters.toLower();
  if (code == "uk") return "gb";
  if (code == "la") return "us";  // in a server's name this is Los Angeles
  return hasFlagImage(code) ? code : QString();
}

// As in "100 GB".
bool isSizeUnit(const QString& name, qsizetype at) {
  QStringView before = QStringView(name).first(at);
  if (before.endsWith(' ')) before.chop(1);
  return name.mid(at, 2) == "GB" && !before.isEmpty() &&
         (before.back().isDigit() || before.back() == '.');
}

QString codeByPattern(const QString& name) {
  static const QRegularExpression bracketed(R"([\[\(（【]([A-Za-z]{2})[\]\)）】])");
  static const QRegularExpression prefix(R"(^([A-Za-z]{2})[\s\-_])");
  static const QRegularExpression standingAlone("(?<![A-Za-z0-9])[A-Z]{2}(?![A-Za-z0-9])");
  for (const QRegularExpression* pattern : {&bracketed, &prefix}) {
    if (QString code = normalized(pattern->match(name).captured(1)); !code.isEmpty()) return code;
  }
  for (const QRegularExpressionMatch& match : standingAlone.globalMatch(name)) {
    if (isSizeUnit(name, match.capturedStart())) continue;
    if (QString code = normalized(match.captured()); !code.isEmpty()) return code;
  }
  return {};
}

// The earliest name wins, and then the longest.
QString codeByCountryName(const QString& lowerCased) {
  const auto isLetterAt = [&](qsizetype i) {
    return i >= 0 && i < lowerCased.size() && lowerCased[i] >= 'a' && lowerCased[i] <= 'z';
  };
  QString code;
  std::pair<qsizetype, qsizetype> best(lowerCased.size(), 0);
  for (const CountryName& row : kCountryNames) {
    const QStringView key(row.name);
    const qsizetype at = lowerCased.indexOf(key);
    const bool isWord =
        key[0].unicode() > 127 || (!isLetterAt(at - 1) && !isLetterAt(at + key.size()));
    if (at < 0 || !isWord || std::pair(at, -key.size()) >= best) continue;
    best = {at, -key.size()};
    code = row.code;
  }
  return code;
}

}  // namespace

QString detectCountryCode(const QString& name) {
  QString code;
  for (char32_t indicator : findFlagEmoji(name).captured().toUcs4())
    code += QChar('a' + (indicator - kIndicatorA));
  if (!code.isEmpty()) return code;

  const QString lowerCased = name.trimmed().toLower();
  constexpr CountryName kBeforeAllElse[] = {{u"澳门", "mo"},      {u"澳門", "mo"}, {u"香港", "hk"},
                                            {u"hong kong", "hk"}, {u"台湾", "tw"}, {u"台灣", "tw"},
                                            {u"臺灣", "tw"}};
  for (const CountryName& row : kBeforeAllElse) {
    if (lowerCased.contains(QStringView(row.name))) return row.code;
  }
  code = codeByPattern(name.trimmed());
  return code.isEmpty() ? codeByCountryName(lowerCased) : code;
}

QString applyCountryFlag(const QString& name, const QString& code) {
  static const QRegularExpression twoLetters("\\A[A-Z]{2}\\z");
  static const QRegularExpression leadingTag(R"(^\([A-Za-z]{2}\))");
  const QString letters = code.toUpper();
  if (!twoLetters.match(letters).hasMatch()) return name;
  const char32_t indicators[] = {kIndicatorA + letters[0].unicode() - 'A',
                                 kIndicatorA + letters[1].unicode() - 'A'};
  const QString flag = QString::fromUcs4(indicators, 2);
  const QString tag = '(' + letters + ')';

  if (const QRegularExpressionMatch old = findFlagEmoji(name); old.hasMatch()) {
    return QString(name)
        .replace(old.capturedStart(), old.capturedLength(), flag)
        .replace(leadingTag, tag);
  }
  const QString text = name.trimmed();
  if (leadingTag.match(text).hasMatch())
    return (tag + ' ' + flag + ' ' + text.mid(tag.size()).trimmed()).trimmed();
  return (flag + ' ' + text).trimmed();
}

bool hasFlagImage(const QString& code) {
  return code.size() == 2 && QLatin1String(kDetectionCodes).contains(QString(code + ' '));
}

QList<FlagGroup> flagGroups() {
  QStringList codes = QString(kDetectionCodes).toUpper().split(' ', Qt::SkipEmptyParts) << "AQ"
                                                                                        << "WW";
  for (const char* unlisted : {"MF", "SH", "ZW"}) codes.removeOne(unlisted);
  codes.sort();
  QList<FlagGroup> groups;
  for (const QString& code : codes) {
    if (groups.isEmpty() || groups.last().letter != code[0]) groups.append({code[0], {}});
    groups.last().codes.append(code);
  }
  return groups;
}

}  // namespace kestrune::app
