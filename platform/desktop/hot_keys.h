// Key combinations that reach the app whichever window has the focus. UI thread only.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace kestrune::platform {

struct HotKey {
  int usage = 0;  // of the physical key, in USB HID terms: its page in the upper 16 bits, or none
  bool alt = false;
  bool caps_lock = false;
  bool control = false;
  bool meta = false;
  bool shift = false;
};

class HotKeys {
 public:
  HotKeys();
  ~HotKeys();

  // Fails where the desktop has no such keys, and when another program holds the combination.
  Status Register(const HotKey& key, std::function<void()> pressed);
  void UnregisterAll();

 private:
  class Grabs;
  std::unique_ptr<Grabs> grabs_;
};

}  // namespace kestrune::platform
