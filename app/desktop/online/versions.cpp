#include "app/desktop/online/versions.h"

#include <QUrl>

#include "app/state/qt_text.h"
#include "base/json.h"

namespace kestrune::app {
namespace {

QString scalarText(const Value& value) {
  if (value.IsNull() || value.IsMap() || value.IsList()) return {};
  return toQString(value.IsString() ? value.AsString() : ToJson(value));
}

quint32 djb2(const QString& text) {
  quint32 hash = 5381;
  for (const QChar unit : text) hash = hash * 33 + unit.unicode();
  return hash;
}

QString generatedDomainName(const QString& period, const QString& key) {
  constexpr std::string_view kLetters[] = {"bcdfghjklmnpqrstvwxyz", "aeiou"};
  quint32 hash = djb2(period + ":0:" + key);
  QString name;
  for (quint32 i = 0, length = 7 + hash % 3; i < length; ++i) {
    hash = djb2(qformat("{}:{}", hash, i));
    const std::string_view letters = kLetters[i % 2];
    name += QChar::fromLatin1(letters[hash % letters.size()]);
  }
  return name + ".com";
}

}  // namespace

int compareVersions(const QString& a, const QString& b) {
  const auto numbers = [](const QString& version) {
    const QString core = version.section('+', 0, 0);
    const auto part = [&](int index) { return core.section('.', index, index).toLongLong(); };
    return std::array{part(0), part(1), part(2), version.section('+', 1, 1).toLongLong()};
  };
  return (numbers(a) > numbers(b)) - (numbers(a) < numbers(b));
}

Result<std::optional<UpdateInfo>> evaluateVersions(const QString& currentVersion,
                                                   const QStringList& packageKeys,
                                                   const QString& serviceBase, const Value& file) {
  const Value& entry = file["apps"]["Kestrune"];
  const QString minimum = scalarText(entry["minimum"]).trimmed();
  const QString remind = scalarText(entry["remind"]).trimmed();
  if (minimum.isEmpty() || remind.isEmpty()) return Fail("the versions file names no versions");
  UpdateInfo info{.latest = scalarText(entry["latest"]),
                  .changelog = scalarText(entry["changelog"]),
                  .forced = compareVersions(currentVersion, minimum) < 0};
  if (!info.forced && compareVersions(currentVersion, remind) >= 0) return std::nullopt;
  // The file itself is signed by nobody: a release that is not newer would be a step back, and one
  // that is the same would be offered again at every start.
  if (!info.latest.isEmpty() && compareVersions(info.latest, currentVersion) <= 0)
    return std::nullopt;

  if (!entry["download"].IsMap()) return Fail("the versions file names no downloads");
  for (const QString& key : packageKeys) {
    info.downloadUrl = scalarText(entry["download"][key.toStdString()]).trimmed();
    if (!info.downloadUrl.isEmpty()) break;
  }
  if (info.downloadUrl.startsWith('/')) info.downloadUrl.prepend(serviceBase);
  return info;
}

QStringList updateEndpoints(const ServiceSettings& settings, QDate date) {
  QStringList domains = settings.updateBaseDomains;
  if (!settings.endpointKey.isEmpty()) {
    const int year = date.year();
    for (const QString& period :
         {qformat("{}-{:02}-{:02}", year, date.month(), date.day()),
          qformat("{}-{:02}", year, date.month()),
          qformat("{}-Q{}", year, (date.month() - 1) / 3 + 1), QString::number(year)}) {
      domains.append(generatedDomainName(period, settings.endpointKey));
    }
  }
  QStringList endpoints;
  if (!settings.updateBase.isEmpty()) endpoints.append(settings.updateBase);
  for (const QString& domain : domains) {
    for (const QString& prefix : settings.updateHostPrefixes)
      endpoints.append("https://" + prefix + '.' + domain);
  }
  return endpoints;
}

QString installerFileName(const QString& url) {
  const QStringList segments =
      QUrl(url).path(QUrl::FullyDecoded).replace('\\', '/').split('/', Qt::SkipEmptyParts);
  const QString name = segments.value(segments.size() - 1);
  const bool plain = !name.isEmpty() && !name.startsWith('.') && !name.contains(':') &&
                     !name.contains(QChar::Null);
  return plain ? name : "Kestrune-update";
}

}  // namespace kestrune::app
