// GNOME's settings, which GTK programs and the browsers read on other desktops too. What stood
// there before ours is kept in a file of the user's settings and put back when ours is cleared.
#include "platform/desktop/system_proxy.h"

#include <algorithm>
#include <bit>

#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "platform/files.h"

namespace kestrune::platform {
namespace {

constexpr char kSchema[] = "org.gnome.system.proxy";

// What ours changes, by the child schema and the key; the mode last, so that it comes back last.
constexpr std::pair<const char*, const char*> kChanged[] = {
    {"", "ignore-hosts"}, {".http", "host"},  {".http", "port"},  {".https", "host"},
    {".https", "port"},   {".socks", "host"}, {".socks", "port"}, {"", "mode"}};

std::filesystem::path CopyPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
         "/kestrune/system_proxy_before";
}

Result<QString> RunGSettings(const QStringList& arguments) {
  QProcess process;
  process.start("gsettings", arguments);
  if (!process.waitForStarted()) return Fail(kErrUnsupported);
  if (!process.waitForFinished(10'000)) return Fail(kErrTimeout);
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
    return QString::fromUtf8(process.readAllStandardOutput());
  return Fail("gsettings: {}", process.readAllStandardError().trimmed().toStdString());
}

Status Set(const QString& child, const QString& key, const QString& value) {
  TRY(RunGSettings({"set", kSchema + child, key, value}));
  return {};
}

QString Quoted(QString text) {
  return '\'' + text.replace('\\', "\\\\").replace('\'', "\\'") + '\'';
}

QStringList Unquoted(const QString& value) {
  static const QRegularExpression quoted(R"re((['"])((?:\\.|.)*?)\1)re");
  static const QRegularExpression escape(R"(\\(.))");
  QStringList texts;
  for (const QRegularExpressionMatch& match : quoted.globalMatch(value))
    texts.append(match.captured(2).replace(escape, "\\1"));
  return texts;
}

// GNOME knows no wildcards in addresses, nor spaces around an entry: "172.16.*" and
// "172.16.*.*" become "172.16.0.0/16", and "172.2*", whose second octet is 2, 20 to 29 or 200 to
// 255, the ranges that together cover those.
QStringList AsIgnoredHosts(const QString& entry) {
  static const QRegularExpression network(R"(^((?:\d{1,3}\.){1,3})\*(?:\.\*)*$)");
  // An octet is written without leading zeros.
  static const QRegularExpression partial(R"(^((?:\d{1,3}\.){1,3})(0|[1-9]\d{0,2})\*$)");
  const QString pattern = entry.trimmed();
  if (const QRegularExpressionMatch match = network.match(pattern);
      match.hasMatch() && pattern.count('.') <= 3) {
    const qsizetype octets = match.captured(1).count('.');
    return {match.captured(1).chopped(1) + QString(".0").repeated(4 - octets) + '/' +
            QString::number(8 * octets)};
  }
  const QRegularExpressionMatch match = partial.match(pattern);
  if (!match.hasMatch()) return {pattern};
  const QString before = match.captured(1);
  const qsizetype octets = before.count('.');
  const int first = match.captured(2).toInt();
  QStringList ranges;
  // The octet's own value, then those of one digit more, then of two, each run in aligned blocks.
  for (int from = first, count = 1; from <= 255 && (first > 0 || count == 1);
       from *= 10, count *= 10) {
    const int to = std::min(from + count - 1, 255);
    for (int low = from; low <= to;) {
      int size = 1;
      while (low % (2 * size) == 0 && low + 2 * size - 1 <= to) size *= 2;
      ranges.append(before + QString::number(low) + QString(".0").repeated(3 - octets) + '/' +
                    QString::number(8 * octets + 8 - std::countr_zero(unsigned(size))));
      low += size;
    }
  }
  return ranges.isEmpty() ? QStringList{pattern} : ranges;
}

// By the child schema and the key, as " mode" or ".http host", in the form that "set" takes.
Result<QHash<QString, QString>> ReadValues() {
  const Result<QString> listing = RunGSettings({"list-recursively", kSchema});
  if (!listing) return Fail(listing.error().IsTimeout() ? kErrTimeout : kErrUnsupported);
  QHash<QString, QString> values;
  for (const QString& line : listing->split('\n'))
    values[line.section(' ', 0, 1).mid(qstrlen(kSchema))] = line.section(' ', 2);
  return values;
}

// As SetSystemProxy leaves it: SOCKS at the HTTP port, or at the one above.
bool IsOurs(const QHash<QString, QString>& values) {
  if (values[" mode"] != "'manual'") return false;
  for (const char* child : {".http", ".https", ".socks"}) {
    if (values[child + QString(" host")] != "'127.0.0.1'") return false;
  }
  const int port = values[".http port"].toInt();
  const int socks = values[".socks port"].toInt();
  return values[".https port"] == values[".http port"] && (socks == port || socks == port + 1);
}

}  // namespace

Result<SystemProxy> ReadSystemProxy() {
  QHash<QString, QString> values = TRY(ReadValues());
  return SystemProxy{.enabled = values[" mode"] == "'manual'",
                     .host = Unquoted(values[".http host"]).value(0),
                     .port = values[".http port"].toInt(),
                     .bypass = Unquoted(values[" ignore-hosts"]),
                     .script = values[" mode"] == "'auto'"
                                   ? Unquoted(values[" autoconfig-url"]).value(0)
                                   : QString()};
}

Status SetSystemProxy(int port, int socks_port, const QStringList& bypass) {
  const QHash<QString, QString> before = TRY(ReadValues());
  // Whatever stands now and is not ours is what to put back, even where a copy is kept: that one
  // was left by a run that ended without clearing, and the user may have changed his since.
  if (!IsOurs(before)) {
    std::string copy;
    for (const auto& [child, key] : kChanged) {
      copy += fmt::format("{}\t{}\t{}\n", child, key,
                          before.value(child + QString(' ') + key).toStdString());
    }
    TRY(WriteFile(CopyPath(), copy));
  }
  const std::pair<const char*, int> entries[] = {
      {".http", port}, {".https", port}, {".socks", socks_port}};
  for (const auto& [child, to] : entries) {
    TRY(Set(child, "host", "'127.0.0.1'"));
    TRY(Set(child, "port", QString::number(to)));
  }
  QStringList ignored;
  for (const QString& pattern : bypass) {
    for (const QString& host : AsIgnoredHosts(pattern)) ignored.append(Quoted(host));
  }
  TRY(Set({}, "ignore-hosts", '[' + ignored.join(',') + ']'));
  TRY(Set({}, "mode", "'manual'"));
  // Without a settings service, gsettings reports success and keeps nothing.
  const SystemProxy stored = TRY(ReadSystemProxy());
  if (!stored.enabled || stored.port != port) return Fail(kErrUnsupported);
  return {};
}

Status ClearSystemProxy() {
  const Result<std::string> copy = ReadFile(CopyPath());
  if (!copy && !copy.error().Is(kErrNotExist)) return Fail(copy.error());
  if (!copy) return Set({}, "mode", "'none'");
  for (const QString& line : QString::fromStdString(*copy).split('\n', Qt::SkipEmptyParts)) {
    const QString value = line.section('\t', 2);
    if (!value.isEmpty()) TRY(Set(line.section('\t', 0, 0), line.section('\t', 1, 1), value));
  }
  std::error_code error;
  std::filesystem::remove(CopyPath(), error);
  return error ? Fail("remove {}: {}", CopyPath().string(), Error::FromSystem(error)) : Status();
}

}  // namespace kestrune::platform
