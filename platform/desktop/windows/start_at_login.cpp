#include "platform/desktop/start_at_login.h"

#include <QDir>

#include "platform/desktop/windows/registry.h"
#include "platform/windows_text/registry_values.h"

namespace kestrune::platform {
namespace {

const QString kRun = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
const QString kApproved =
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
const QString kName = "Kestrune";

QString Command(const QString& program) {
  return QString::fromStdString(StartCommand(QDir::toNativeSeparators(program).toStdString()));
}

}  // namespace

bool IsLaunchAtLoginEnabled(const QString& program) {
  const std::optional<QString> value = ReadText(kRun, kName);
  if (!value) return false;
  // The path alone, without quotes, is ours too, but Windows reads its words one by one and would
  // run "C:\Program.exe" first where one is there: it is quoted before anything else. Should that
  // fail, it still counts as ours, so that switching off removes it.
  if (value->compare(QDir::toNativeSeparators(program), Qt::CaseInsensitive) == 0) {
    std::ignore = WriteText(kRun, kName, Command(program));
  } else if (value->compare(Command(program), Qt::CaseInsensitive) != 0) {
    return false;
  }
  const QByteArray entry = ReadBinary(kApproved, kName).value_or(QByteArray());
  return IsStartupApproved(ByteView(reinterpret_cast<const uint8_t*>(entry.constData()),
                                    static_cast<size_t>(entry.size())));
}

// An entry that the user switched off in the settings is switched on again with it.
Status EnableLaunchAtLogin(const QString& program) {
  TRY(WriteText(kRun, kName, Command(program)));
  QByteArray approved(12, '\0');
  approved[0] = 2;
  return WriteBinary(kApproved, kName, approved);
}

Status DisableLaunchAtLogin() {
  TRY(RemoveValue(kRun, kName));
  return RemoveValue(kApproved, kName);
}

}  // namespace kestrune::platform
