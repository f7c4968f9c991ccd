#include "platform/desktop/hot_keys.h"

#include <xcb/xcb.h>

#include <QSocketNotifier>
#include <QTimer>

namespace kestrune::platform {
namespace {

constexpr int kKeyboardPage = 7;
constexpr int kFirstUsage = 4;
// The kernel's code for each usage of the keyboard page from A on; X11 numbers keys 8 higher.
constexpr uint8_t kKernelCodes[] = {
    30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,   // A to M
    49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,   // N to Z
    2,   3,   4,   5,   6,   7,   8,   9,   10,  11,                  // 1 to 0
    28,  1,   14,  15,  57,                                           // Enter to Space
    12,  13,  26,  27,  43,  43,  39,  40,  41,  51,  52,  53,  58,   // punctuation, Caps Lock
    59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  87,  88,        // F1 to F12
    99,  70,  119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103,  // Print to Up
    69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,  72, 73, 82, 83,  // number pad
    86,  127, 116, 117,                                          // four rare keys
    183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194,  // F13 to F24
};
constexpr int kX11Offset = 8;
constexpr uint16_t kNumLock = XCB_MOD_MASK_2;

uint16_t MaskOf(const HotKey& key) {
  return (key.alt ? XCB_MOD_MASK_1 : 0) | (key.caps_lock ? XCB_MOD_MASK_LOCK : 0) |
         (key.control ? XCB_MOD_MASK_CONTROL : 0) | (key.meta ? XCB_MOD_MASK_4 : 0) |
         (key.shift ? XCB_MOD_MASK_SHIFT : 0);
}

template <typename T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

// A connection to the X server of its own, whose end releases every grab.
class HotKeys::Grabs : public QObject {
 public:
  Grabs() : display_(xcb_connect(nullptr, nullptr), &xcb_disconnect) {
    if (xcb_connection_has_error(display_.get())) return;
    notifier_.emplace(xcb_get_file_descriptor(display_.get()), QSocketNotifier::Read);
    connect(&*notifier_, &QSocketNotifier::activated, this, &Grabs::TakeEvents);
  }

  // Waits for the server, so that the same combinations can be grabbed again at once.
  ~Grabs() override {
    if (!notifier_) return;
    Succeeded(xcb_ungrab_key_checked(display_.get(), XCB_GRAB_ANY, Root(), XCB_MOD_MASK_ANY));
  }

  Status Add(xcb_keycode_t code, uint16_t mask, const std::function<void()>& pressed) {
    if (!notifier_) return Fail("this desktop has no global hot keys");
    // The server counts the lock keys as modifiers.
    for (const int locks :
         {0, int{XCB_MOD_MASK_LOCK}, int{kNumLock}, XCB_MOD_MASK_LOCK | kNumLock}) {
      if (!Succeeded(xcb_grab_key_checked(display_.get(), false, Root(), mask | locks, code,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC))) {
        return Fail("another program holds the key combination");
      }
      actions_[{code, mask | locks}] = pressed;
    }
    return {};
  }

 private:
  xcb_window_t Root() const {
    return xcb_setup_roots_iterator(xcb_get_setup(display_.get())).data->root;
  }

  bool Succeeded(xcb_void_cookie_t request) {
    return Owned<xcb_generic_error_t>(xcb_request_check(display_.get(), request), &std::free) ==
           nullptr;
  }

  void TakeEvents() {
    while (const Owned<xcb_generic_event_t> event{xcb_poll_for_event(display_.get()), &std::free}) {
      const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(*event);
      if (event->response_type == XCB_KEY_RELEASE) released_at_ = key.time;
      // A key that is held down repeats as a release and a press of the same moment.
      if (event->response_type != XCB_KEY_PRESS || key.time == released_at_) continue;
      const auto action = actions_.find({key.detail, key.state & 0xff});
      // From the event loop, since an action may replace the registrations.
      if (action != actions_.end()) QTimer::singleShot(0, this, action->second);
    }
    if (xcb_connection_has_error(display_.get())) notifier_->setEnabled(false);
  }

  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> display_;
  std::optional<QSocketNotifier> notifier_;
  std::map<std::pair<xcb_keycode_t, int>, std::function<void()>> actions_;
  xcb_timestamp_t released_at_ = 0;
};

HotKeys::HotKeys() = default;
HotKeys::~HotKeys() = default;

Status HotKeys::Register(const HotKey& key, std::function<void()> pressed) {
  const int page = key.usage >> 16;
  const int index = (key.usage & 0xffff) - kFirstUsage;
  if ((page != 0 && page != kKeyboardPage) || index < 0 || index >= std::ssize(kKernelCodes)) {
    return Fail("the key {:#x} cannot be a hot key", key.usage);
  }
  if (grabs_ == nullptr) grabs_ = std::make_unique<Grabs>();
  return grabs_->Add(kKernelCodes[index] + kX11Offset, MaskOf(key), pressed);
}

void HotKeys::UnregisterAll() { grabs_.reset(); }

}  // namespace kestrune::platform
