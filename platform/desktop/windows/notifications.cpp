// A notification is a balloon of an icon of its own in the notification area, which Windows shows
// as a toast. Title and text go to the system as they stand, cut to its fields: nothing interprets
// them.
#include "platform/desktop/notifications.h"

#include <QTimer>

#include "platform/desktop/windows/message_window.h"
#include "platform/desktop/windows_text/notification_text.h"
// After the system headers.
#include <shellapi.h>

namespace kestrune::platform {
namespace {

constexpr UINT kIconId = 0x4B4E;  // apart from the tray icon's
constexpr int kMillisecondsShown = 10'000;

template <size_t N>
void Copy(const QString& text, wchar_t (&field)[N]) {
  const QString cut = NotificationFieldText(text, static_cast<qsizetype>(N) - 1);
  cut.toWCharArray(field);
  field[cut.size()] = L'\0';
}

}  // namespace

void ShowNotification(const QString& title, const QString& text) {
  static QTimer* removal = nullptr;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof(icon);
  icon.hWnd = MessageWindow::Shared().handle();
  icon.uID = kIconId;
  icon.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
  icon.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101));
  if (icon.hIcon == nullptr) icon.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  icon.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  Copy(title, icon.szInfoTitle);
  Copy(text, icon.szInfo);
  Copy("Kestrune", icon.szTip);
  if (!Shell_NotifyIconW(NIM_MODIFY, &icon)) Shell_NotifyIconW(NIM_ADD, &icon);

  if (removal == nullptr) {
    removal = new QTimer();
    removal->setSingleShot(true);
    QObject::connect(removal, &QTimer::timeout, [] {
      NOTIFYICONDATAW gone{.cbSize = sizeof(NOTIFYICONDATAW),
                           .hWnd = MessageWindow::Shared().handle(),
                           .uID = kIconId};
      Shell_NotifyIconW(NIM_DELETE, &gone);
    });
  }
  removal->start(kMillisecondsShown);
}

QString NotificationSettingsUrl() { return "ms-settings:notifications"; }

}  // namespace kestrune::platform
