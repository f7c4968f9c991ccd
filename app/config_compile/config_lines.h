// The lines of the dialect's Host, MITM, Map Local and rewrite sections, as records and back.
// A malformed line degrades to defaults; nothing here fails.
#pragma once

#include <QStringList>

namespace kestrune::app {

enum class HostMappingType { local, dnsServer };

// "name = value" or "name = server:address".
struct HostMappingLine {
  QString name;
  QString value;
  HostMappingType type = HostMappingType::local;
  bool operator==(const HostMappingLine&) const = default;
};
HostMappingLine parseHostLine(const QString& line);
QString formatHostLine(const HostMappingLine& host);

struct MitmSection {
  bool enable = false;
  bool h2 = false;
  QStringList hostnames;
  QString passphrase;
  QStringList extraLines;
  bool operator==(const MitmSection&) const = default;
};
MitmSection parseMitmSection(const QStringList& lines);
QStringList formatMitmSection(const MitmSection& mitm);

// "pattern data-type [data] [ | header]".
struct MapLocalLine {
  QString dataType = "text";
  QString pattern;
  QString data;
  QString header;
  bool operator==(const MapLocalLine&) const = default;
};
QStringList mapLocalDataTypes();
MapLocalLine parseMapLocalLine(const QString& line);
QString formatMapLocalLine(const MapLocalLine& mapping);

// "pattern [replacement] action".
struct UrlRewriteLine {
  QString pattern;
  QString replacement;
  QString action = "302";
  bool operator==(const UrlRewriteLine&) const = default;
};
UrlRewriteLine parseUrlRewriteLine(const QString& line);
QString formatUrlRewriteLine(const UrlRewriteLine& rewrite);
QString normalizeRewriteAction(const QString& action);
// "REJECT" or "REJECT-...", in any case.
bool isRejectPolicy(const QString& policy);

// The message kinds that header and body rewrites name.
QStringList rewriteTypes();

// "[type] pattern action [name [value]]".
struct HeaderRewriteLine {
  QString type = "http-request";
  QString pattern;
  QString action = "header-add";
  QString name;
  QString value;
  bool operator==(const HeaderRewriteLine&) const = default;
};
QStringList headerRewriteActions();
HeaderRewriteLine parseHeaderRewriteLine(const QString& line);
QString formatHeaderRewriteLine(const HeaderRewriteLine& rewrite);

// "[type] pattern [rest]".
struct BodyRewriteLine {
  QString type = "http-request";
  QString pattern;
  QString rest;
  bool operator==(const BodyRewriteLine&) const = default;
};
BodyRewriteLine parseBodyRewriteLine(const QString& line);
QString formatBodyRewriteLine(const BodyRewriteLine& rewrite);

}  // namespace kestrune::app
