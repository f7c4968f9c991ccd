#include "platform/desktop/notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace kestrune::platform {

void ShowNotification(const QString& title, const QString& text) {
  constexpr int kMillisecondsShown = 4000;
  const QString service = "org.freedesktop.Notifications";
  QDBusMessage call =
      QDBusMessage::createMethodCall(service, "/org/freedesktop/Notifications", service, "Notify");
  // The body is markup.
  const QString body =
      QString(text).replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
  call.setArguments({title, 0u, QString("kestrune"), title, body, QStringList(), QVariantMap(),
                     kMillisecondsShown});
  QDBusConnection::sessionBus().send(call);
}

QString NotificationSettingsUrl() { return {}; }

}  // namespace kestrune::platform
