#include "platform/desktop/installation.h"

#include <QFileInfo>
#include <QSysInfo>

#include "platform/files.h"

namespace kestrune::platform {
namespace {

QString FirmwareValue(const char* name) {
  return QString::fromStdString(ReadFile(std::string("/sys/class/dmi/id/") + name).value_or(""));
}

}  // namespace

DeviceInfo ReadDeviceInfo() {
  return {"Linux", QSysInfo::kernelVersion().section('.', 0, 1),
          "X11; Linux " + QSysInfo::currentCpuArchitecture(), FirmwareValue("sys_vendor"),
          FirmwareValue("product_name")};
}

QStringList PackageKeys() {
  if (qEnvironmentVariableIsSet("APPIMAGE")) return {"linux_appimage"};
  return {QFileInfo::exists("/etc/debian_version") ? "linux_deb" : "linux_rpm"};
}

}  // namespace kestrune::platform
