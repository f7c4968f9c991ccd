// The machine that the app is installed on, and the form in which it is.
#pragma once

#include <QStringList>

namespace kestrune::platform {

struct DeviceInfo {
  QString system;          // "Windows" or "Linux"
  QString system_version;  // "10.0"
  QString browser_token;   // how a browser's user agent names the system
  // As the firmware has them; possibly empty, or a placeholder.
  QString manufacturer;
  QString product;
};

// Blocks.
DeviceInfo ReadDeviceInfo();

// The names under which the versions file may list a package for this installation, best first.
QStringList PackageKeys();

}  // namespace kestrune::platform
