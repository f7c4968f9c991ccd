#include "platform/desktop/link_schemes.h"

#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>

#include "platform/desktop/linux/desktop_entry.h"
#include "platform/files.h"

namespace kestrune::platform {
namespace {

constexpr char kEntry[] = "kestrune.desktop";

// Desktops rescan their menus on every write. QSaveFile keeps a file's mode and follows a link to
// it.
Status WriteIfChanged(const QString& path, const QByteArray& content) {
  if (ReadFile(path.toStdString()).value_or("") == content.toStdString()) return {};
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
    return {};
  return Fail("write {}: {}", path.toStdString(), file.errorString().toStdString());
}

QString WithDefaults(const QString& list, const QStringList& types) {
  const QString heading = "[Default Applications]";
  QStringList lines = list.isEmpty() ? QStringList() : list.trimmed().split('\n');
  if (!lines.contains(heading)) lines.append(heading);
  const qsizetype first = lines.indexOf(heading) + 1;
  for (const QString& type : types) {
    qsizetype at = first;
    while (at < lines.size() && !lines[at].startsWith('[') && !lines[at].startsWith(type + '='))
      ++at;
    const QString line = type + '=' + kEntry;
    at < lines.size() && !lines[at].startsWith('[') ? lines.replace(at, line)
                                                    : void(lines.insert(first, line));
  }
  return lines.join('\n') + '\n';
}

}  // namespace

Status RegisterLinkSchemes(const QStringList& schemes, const QString& program,
                           const QByteArray& svgIcon) {
  QStringList types;
  for (const QString& scheme : schemes) types.append("x-scheme-handler/" + scheme);
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString entry =
      "[Desktop "
      "Entry]\nType=Application\nName=Kestrune\nIcon=kestrune\nCategories=Network;\nExec=" +
      QuotedForExec(program) + " %u\nMimeType=" + types.join(';') + ";\n";
  TRY(WriteIfChanged(data + "/icons/hicolor/scalable/apps/kestrune.svg", svgIcon));
  TRY(WriteIfChanged(data + "/applications/" + kEntry, entry.toUtf8()));

  const QString path =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/mimeapps.list";
  const Result<std::string> list = ReadFile(path.toStdString());
  if (!list && !list.error().Is(kErrNotExist)) return Fail(list.error());
  return WriteIfChanged(path,
                        WithDefaults(QString::fromStdString(list.value_or("")), types).toUtf8());
}

}  // namespace kestrune::platform
