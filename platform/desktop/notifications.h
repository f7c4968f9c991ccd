// The desktop's own notifications. Where it has none, nothing is shown.
#pragma once

#include <QString>

namespace kestrune::platform {

// Returns at once. The text is shown as it stands, whoever wrote it.
void ShowNotification(const QString& title, const QString& text);

// The link to the desktop's notification settings; empty where it has none.
QString NotificationSettingsUrl();

}  // namespace kestrune::platform
