// Hot keys as RegisterHotKey takes them: a virtual-key code and a set of modifier flags.
#pragma once

#include "base/result.h"
#include "platform/desktop/hot_keys.h"

namespace kestrune::platform {

struct WindowsHotKey {
  unsigned virtual_key = 0;
  unsigned modifiers = 0;  // MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8, MOD_NOREPEAT 0x4000
};

// Fails for keys that have no virtual-key code, and for Caps Lock as a modifier, which Windows
// does not offer.
Result<WindowsHotKey> ToWindowsHotKey(const HotKey& key);

}  // namespace kestrune::platform
