// Tells the desktop which links this program opens.
#pragma once

#include <QByteArray>
#include <QStringList>

#include "base/result.h"

namespace kestrune::platform {

// For the current user, in place of any earlier registration. The program gets the link as its
// argument. Blocks.
Status RegisterLinkSchemes(const QStringList& schemes, const QString& program,
                           const QByteArray& svgIcon);

}  // namespace kestrune::platform
