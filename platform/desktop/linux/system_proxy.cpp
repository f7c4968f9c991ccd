// GNOME's settings, which GTK programs and the browsers read on other desktops too.
#include "platform/desktop/system_proxy.h"

#include <QHash>
#include <QProcess>
#include <QRegularExpression>

namespace kestrune::platform {
namespace {

constexpr char kSchema[] = "org.gnome.system.proxy";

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

// GNOME knows no wildcards in addresses: "172.16.*" becomes "172.16.0.0/16".
QString AsIgnoredHost(const QString& pattern) {
  static const QRegularExpression network(R"(^(\d{1,3}\.){1,3}\*$)");
  if (!network.match(pattern).hasMatch()) return pattern;
  const qsizetype octets = pattern.count('.');
  return pattern.chopped(2) + QString(".0").repeated(4 - octets) + '/' +
         QString::number(8 * octets);
}

}  // namespace

Result<SystemProxy> ReadSystemProxy() {
  const Result<QString> listing = RunGSettings({"list-recursively", kSchema});
  if (!listing) return Fail(listing.error().IsTimeout() ? kErrTimeout : kErrUnsupported);
  QHash<QString, QString> values;
  for (const QString& line : listing->split('\n'))
    values[line.section(' ', 0, 1).mid(qstrlen(kSchema))] = line.section(' ', 2);
  return SystemProxy{.enabled = values[" mode"] == "'manual'",
                     .host = Unquoted(values[".http host"]).value(0),
                     .port = values[".http port"].toInt(),
                     .bypass = Unquoted(values[" ignore-hosts"]),
                     .script = values[" mode"] == "'auto'"
                                   ? Unquoted(values[" autoconfig-url"]).value(0)
                                   : QString()};
}

Status SetSystemProxy(int port, const QStringList& bypass) {
  TRY(ReadSystemProxy());
  for (const char* child : {".http", ".https", ".socks"}) {
    TRY(Set(child, "host", "'127.0.0.1'"));
    TRY(Set(child, "port", QString::number(port)));
  }
  QStringList ignored;
  for (const QString& pattern : bypass) ignored.append(Quoted(AsIgnoredHost(pattern)));
  TRY(Set({}, "ignore-hosts", '[' + ignored.join(',') + ']'));
  TRY(Set({}, "mode", "'manual'"));
  // Without a settings service, gsettings reports success and keeps nothing.
  const SystemProxy stored = TRY(ReadSystemProxy());
  if (!stored.enabled || stored.port != port) return Fail(kErrUnsupported);
  return {};
}

Status ClearSystemProxy() { return Set({}, "mode", "'none'"); }

}  // namespace kestrune::platform
