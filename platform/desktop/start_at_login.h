// Whether the desktop starts the app when the user signs in. These calls block.
#pragma once

#include <QString>

#include "base/result.h"

namespace kestrune::platform {

// An entry that names another program, or that the user switched off, counts as none.
bool IsLaunchAtLoginEnabled(const QString& program);
Status EnableLaunchAtLogin(const QString& program);
Status DisableLaunchAtLogin();

}  // namespace kestrune::platform
