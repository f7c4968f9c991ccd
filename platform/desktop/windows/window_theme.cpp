#include "platform/desktop/window_theme.h"

#include <QList>

#include "platform/desktop/windows/message_window.h"
#include "platform/desktop/windows/registry.h"
// After the system headers.
#include <dwmapi.h>

namespace kestrune::platform {
namespace {

constexpr DWORD kImmersiveDarkMode = 20;

void Apply(HWND window) {
  const std::optional<bool> dark = SystemPrefersDark();
  if (!dark) return;
  const BOOL value = *dark;
  DwmSetWindowAttribute(window, kImmersiveDarkMode, &value, sizeof(value));
}

}  // namespace

std::optional<bool> SystemPrefersDark() {
  const std::optional<uint32_t> light = ReadNumber(
      R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)", "AppsUseLightTheme");
  if (!light) return std::nullopt;
  return *light == 0;
}

// Top-level windows hear of a changed colour setting, the app's hidden one among them.
void FollowSystemTitleBar(quintptr native_window) {
  static QList<HWND> followers;
  const HWND window = reinterpret_cast<HWND>(native_window);
  Apply(window);
  if (followers.contains(window)) return;
  if (followers.isEmpty()) {
    for (const UINT message : {UINT(WM_DWMCOLORIZATIONCOLORCHANGED), UINT(WM_SETTINGCHANGE)}) {
      MessageWindow::Shared().Add(message, [](WPARAM, LPARAM, LRESULT&) {
        followers.removeIf([](HWND follower) { return !IsWindow(follower); });
        for (const HWND follower : followers) Apply(follower);
        return false;
      });
    }
  }
  followers.append(window);
}

}  // namespace kestrune::platform
