#include "platform/desktop/installation.h"

#include "platform/desktop/windows/registry.h"
#include "platform/windows/system_headers.h"

namespace kestrune::platform {
namespace {

// The version that the system reports whatever the program's manifest declares.
QString SystemVersion() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW)};
  const auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get == nullptr || get(&info) != 0) return "10.0";
  return QString("%1.%2").arg(info.dwMajorVersion).arg(info.dwMinorVersion);
}

QString FirmwareValue(const QString& name) {
  return ReadText(R"(HARDWARE\DESCRIPTION\System\BIOS)", name, /*machine=*/true).value_or("");
}

}  // namespace

DeviceInfo ReadDeviceInfo() {
  const QString version = SystemVersion();
  return {"Windows", version, "Windows NT " + version + "; Win64; x64",
          FirmwareValue("SystemManufacturer"), FirmwareValue("SystemProductName")};
}

// The programs come as a zip that is unpacked anywhere.
QStringList PackageKeys() { return {"windows_zip", "windows"}; }

}  // namespace kestrune::platform
