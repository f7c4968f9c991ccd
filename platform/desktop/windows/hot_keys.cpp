#include "platform/desktop/hot_keys.h"

#include <QObject>
#include <QTimer>
#include <map>

#include "platform/desktop/windows/message_window.h"
#include "platform/windows_text/hot_key_codes.h"

namespace kestrune::platform {

// Registrations of the app's hidden window, whose end releases them all.
class HotKeys::Grabs : public QObject {
 public:
  Grabs() {
    handler_ = MessageWindow::Shared().Add(WM_HOTKEY, [this](WPARAM id, LPARAM, LRESULT& result) {
      const auto action = actions_.find(static_cast<int>(id));
      if (action == actions_.end()) return false;
      // From the event loop, since an action may replace the registrations.
      QTimer::singleShot(0, this, action->second);
      result = 0;
      return true;
    });
  }

  ~Grabs() override {
    MessageWindow::Shared().Remove(handler_);
    for (const auto& [id, action] : actions_)
      UnregisterHotKey(MessageWindow::Shared().handle(), id);
  }

  Status Add(const WindowsHotKey& key, const std::function<void()>& pressed) {
    // Ids of an application's own hot keys lie below 0xC000.
    static int next = 0;
    const int id = ++next % 0xBFFF + 1;
    if (!RegisterHotKey(MessageWindow::Shared().handle(), id, key.modifiers, key.virtual_key)) {
      return Fail("another program holds the key combination");
    }
    actions_[id] = pressed;
    return {};
  }

 private:
  int handler_ = 0;
  std::map<int, std::function<void()>> actions_;
};

HotKeys::HotKeys() = default;
HotKeys::~HotKeys() = default;

Status HotKeys::Register(const HotKey& key, std::function<void()> pressed) {
  const WindowsHotKey native = TRY(ToWindowsHotKey(key));
  if (grabs_ == nullptr) grabs_ = std::make_unique<Grabs>();
  return grabs_->Add(native, pressed);
}

void HotKeys::UnregisterAll() { grabs_.reset(); }

}  // namespace kestrune::platform
