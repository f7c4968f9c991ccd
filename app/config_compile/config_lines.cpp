#include "app/config_compile/config_lines.h"

#include "app/config_compile/config_sections.h"

namespace kestrune::app {
namespace {

QString orDefault(const QString& text, const char* fallback) {
  return text.trimmed().isEmpty() ? QString(fallback) : text.trimmed();
}

// The parts that are not blank, on one line.
QString joinWords(QStringList parts) {
  for (QString& part : parts) part = part.trimmed().replace(u'\n', u' ');
  parts.removeAll(QString());
  return parts.join(u' ');
}

qsizetype indexOfAny(const QStringList& words, const QStringList& wanted) {
  for (qsizetype i = 0; i < words.size(); ++i) {
    if (wanted.contains(words.at(i))) return i;
  }
  return -1;
}

bool isPolicyAction(const QString& upper) {
  return upper == u"HEADER" || upper == u"PROXY" || upper == u"DIRECT" || upper == u"TAILSCALE" ||
         isRejectPolicy(upper);
}

QString takeRewriteType(QStringList& words) {
  return rewriteTypes().contains(words.value(0)) ? words.takeFirst() : "http-request";
}

}  // namespace

HostMappingLine parseHostLine(const QString& line) {
  const auto entry = splitKeyValue(line);
  if (!entry) return {line.trimmed(), {}};
  if (!entry->value.startsWith(u"server:", Qt::CaseInsensitive)) return {entry->key, entry->value};
  return {entry->key, entry->value.sliced(7).trimmed(), HostMappingType::dnsServer};
}

QString formatHostLine(const HostMappingLine& host) {
  return host.name + (host.type == HostMappingType::dnsServer ? " = server:" : " = ") + host.value;
}

MitmSection parseMitmSection(const QStringList& lines) {
  MitmSection mitm;
  for (const QString& line : lines) {
    const KeyValue entry = splitKeyValue(line).value_or(KeyValue{});
    const QString key = entry.key.toLower();
    if (key == u"enable") {
      mitm.enable = parseBoolOption(entry.value, false);
    } else if (key == u"h2") {
      mitm.h2 = parseBoolOption(entry.value, false);
    } else if (key == u"hostname") {
      mitm.hostnames = splitCommaList(entry.value);
    } else if (key == u"passphrase" || key == u"ca-passphrase") {
      mitm.passphrase = entry.value;
    } else if (!line.isEmpty()) {
      mitm.extraLines.append(line);
    }
  }
  return mitm;
}

QStringList formatMitmSection(const MitmSection& mitm) {
  QStringList lines{mitm.enable ? "enable = true" : "enable = false",
                    mitm.h2 ? "h2 = true" : "h2 = false"};
  if (!mitm.hostnames.isEmpty()) lines.append("hostname = " + mitm.hostnames.join(", "));
  const QString passphrase = mitm.passphrase.trimmed();
  if (!passphrase.isEmpty()) lines.append("passphrase = " + passphrase);
  return lines + mitm.extraLines;
}

QStringList mapLocalDataTypes() { return {"text", "file", "tiny-gif", "base64"}; }

MapLocalLine parseMapLocalLine(const QString& line) {
  MapLocalLine mapping;
  QString rest = line.trimmed();
  if (const qsizetype bar = rest.indexOf(u" | "); bar >= 0) {
    mapping.header = rest.sliced(bar + 3).trimmed();
    rest.truncate(bar);
  }
  const QStringList words = splitWords(rest);
  const qsizetype type = indexOfAny(words, mapLocalDataTypes());
  if (type >= 0) mapping.dataType = words.at(type);
  mapping.pattern = type >= 0 ? words.first(type).join(u' ') : words.value(0);
  mapping.data = words.mid(type >= 0 ? type + 1 : 1).join(u' ');
  return mapping;
}

QString formatMapLocalLine(const MapLocalLine& mapping) {
  const QString line =
      joinWords({mapping.pattern, orDefault(mapping.dataType, "text"), mapping.data});
  const QString header = mapping.header.trimmed();
  return header.isEmpty() ? line : line + " | " + header;
}

bool isRejectPolicy(const QString& policy) {
  const QString upper = policy.trimmed().toUpper();
  return upper == u"REJECT" || upper.startsWith(u"REJECT-");
}

QString normalizeRewriteAction(const QString& action) {
  const QString upper = action.trimmed().toUpper();
  return isPolicyAction(upper) ? upper : action.trimmed();
}

UrlRewriteLine parseUrlRewriteLine(const QString& line) {
  const QStringList words = splitWords(line);
  if (words.size() < 2) return {words.value(0), {}};
  const QString action = normalizeRewriteAction(words.last());
  if (words.size() > 2) return {words.first(), words.mid(1, words.size() - 2).join(u' '), action};
  if (action != u"302" && action != u"307" && !isPolicyAction(action)) {
    return {words.first(), words.last()};
  }
  return {words.first(), isRejectPolicy(action) ? "-" : "", action};
}

QString formatUrlRewriteLine(const UrlRewriteLine& rewrite) {
  const QString action = rewrite.action.trimmed();
  const bool placeholder = isRejectPolicy(action) || action.toUpper() == u"HEADER";
  return rewrite.pattern + u' ' + orDefault(rewrite.replacement, placeholder ? "-" : "") + u' ' +
         action;
}

QStringList rewriteTypes() {
  return {"http-request", "http-response", "http-request-jq", "http-response-jq"};
}

QStringList headerRewriteActions() {
  return {"header-add", "header-del", "header-replace", "header-replace-regex"};
}

HeaderRewriteLine parseHeaderRewriteLine(const QString& line) {
  QStringList words = splitWords(line);
  HeaderRewriteLine rewrite;
  rewrite.type = takeRewriteType(words);
  const qsizetype action = indexOfAny(words, headerRewriteActions());
  rewrite.pattern = words.mid(0, action).join(u' ');
  if (action < 0) return rewrite;
  rewrite.action = words.at(action);
  rewrite.name = words.value(action + 1);
  rewrite.value = words.mid(action + 2).join(u' ');
  return rewrite;
}

QString formatHeaderRewriteLine(const HeaderRewriteLine& rewrite) {
  return joinWords({orDefault(rewrite.type, "http-request"), rewrite.pattern,
                    orDefault(rewrite.action, "header-add"), rewrite.name, rewrite.value});
}

BodyRewriteLine parseBodyRewriteLine(const QString& line) {
  QStringList words = splitWords(line);
  const QString type = takeRewriteType(words);
  return {type, words.value(0), words.mid(1).join(u' ')};
}

QString formatBodyRewriteLine(const BodyRewriteLine& rewrite) {
  return joinWords({orDefault(rewrite.type, "http-request"), rewrite.pattern, rewrite.rest});
}

}  // namespace kestrune::app
