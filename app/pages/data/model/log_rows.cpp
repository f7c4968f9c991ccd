/*
 * Reads DNS log files and turns the entries of three logs into one kind of row, which carries all
 * that the search and the filter look at.
 */
#include "app/pages/data/model/log_rows.h"

#include "app/config_compile/store_file.h"
#include "base/json.h"

namespace kestrune::app {

void DnsLogEntry::Describe(FieldTable<DnsLogEntry>& field) {
  field("domain", &DnsLogEntry::domain);
  field("type", &DnsLogEntry::type);
  field("answer", &DnsLogEntry::answer);
  field("time", &DnsLogEntry::time);
}

QList<DnsLogEntry> readDnsLogFile(const QString& path) {
  // A file that can't be read or parsed gives an empty Value instead of an error.
  Value content = ParseJson(readTextFile(path).value_or("").toStdString()).value_or(Value());
  // Stray entries go first, so that one of them can't make the whole list fail to decode, which
  // would return no entries.
  std::erase_if(content.MutableList(), [](const Value& entry) { return !entry.IsMap(); });
  return DecodeAs<QList<DnsLogEntry>>(content).value_or(QList<DnsLogEntry>());
}

bool LogRow::matchesSearch(const QString& query) const {
  const QString trimmed = query.trimmed();
  const auto holds = [&](const QString& text) {
    return text.contains(trimmed, Qt::CaseInsensitive);
  };
  return trimmed.isEmpty() || holds(title) || holds(subtitle) || holds(protocol) || holds(time);
}

// Any policy but exactly "DIRECT" or "REJECT" counts as proxy, even an empty one.
bool LogRow::matchesFilter(ProxyLogFilter filter) const {
  const ProxyLogFilter own = policy == "DIRECT"   ? ProxyLogFilter::direct
                             : policy == "REJECT" ? ProxyLogFilter::reject
                                                  : ProxyLogFilter::proxy;
  return filter == ProxyLogFilter::all || filter == own;
}

LogRow logRowOf(const DnsLogEntry& entry) {
  QStringList parts{entry.type, entry.answer};
  // Keeps an entry without an answer from ending in a comma: "A", not "A, ".
  parts.removeAll(QString());
  return {.title = entry.domain, .subtitle = parts.join(", "), .time = entry.time};
}

LogRow logRowOf(const RequestLogEntry& entry) {
  // Filled by position, so it depends on the order of LogRow's members. The QString conversion
  // gives both branches one type, as + may yield a string builder.
  return {entry.port.isEmpty() ? entry.host : QString(entry.host + ':' + entry.port), entry.rule,
          entry.protocol, entry.time, entry.policy};
}

LogRow logRowOf(const CoreLogEntry& entry) {
  return {.title = entry.payload, .subtitle = entry.time + "  " + entry.level};
}

}  // namespace kestrune::app
