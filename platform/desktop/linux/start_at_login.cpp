#include "platform/desktop/start_at_login.h"

#include <QStandardPaths>

#include "platform/desktop/linux/desktop_entry.h"
#include "platform/files.h"

namespace kestrune::platform {
namespace {

std::filesystem::path EntryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
         "/autostart/kestrune.desktop";
}

}  // namespace

bool IsLaunchAtLoginEnabled(const QString& program) {
  const QStringList lines = QString::fromStdString(ReadFile(EntryPath()).value_or("")).split('\n');
  return lines.contains("Exec=" + QuotedForExec(program)) && !lines.contains("Hidden=true") &&
         !lines.contains("X-GNOME-Autostart-enabled=false");
}

Status EnableLaunchAtLogin(const QString& program) {
  const QString entry = "[Desktop Entry]\nType=Application\nName=Kestrune\nIcon=kestrune\nExec=" +
                        QuotedForExec(program) + '\n';
  return WriteFile(EntryPath(), entry.toStdString());
}

Status DisableLaunchAtLogin() {
  std::error_code error;
  std::filesystem::remove(EntryPath(), error);
  return error ? Fail("remove {}: {}", EntryPath().string(), Error::FromSystem(error)) : Status();
}

}  // namespace kestrune::platform
