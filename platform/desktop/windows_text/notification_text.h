// What of a notification's title or text the shell's fixed fields of UTF-16 units hold.
#pragma once

#include <QString>

namespace kestrune::platform {

// At most `room` units of `text`, never half of a pair, and an ellipsis where it is cut.
QString NotificationFieldText(const QString& text, qsizetype room);

}  // namespace kestrune::platform
