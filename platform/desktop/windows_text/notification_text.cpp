#include "platform/desktop/windows_text/notification_text.h"

namespace kestrune::platform {

QString NotificationFieldText(const QString& text, qsizetype room) {
  if (text.size() <= room) return text;
  const qsizetype kept = room - 1;
  return text.left(text[kept - 1].isHighSurrogate() ? kept - 1 : kept) + u'\u2026';
}

}  // namespace kestrune::platform
