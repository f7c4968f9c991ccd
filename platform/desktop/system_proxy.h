// The desktop's proxy setting, which other programs follow. These calls block.
#pragma once

#include <QStringList>

#include "base/result.h"

namespace kestrune::platform {

struct SystemProxy {
  bool enabled = false;
  QString host;
  int port = 0;
  // Host names and addresses, in which "*" stands for any text.
  QStringList bypass;
  // The address of the auto-configuration script, while one is in use.
  QString script;
};

// All three fail with kErrUnsupported on a desktop that has no such setting.
Result<SystemProxy> ReadSystemProxy();
// Sends HTTP and HTTPS to the first port of the loopback address and SOCKS to the second, which
// is the same one where a mixed port takes both.
Status SetSystemProxy(int port, int socks_port, const QStringList& bypass);
Status ClearSystemProxy();

}  // namespace kestrune::platform
