#include "platform/windows_text/hot_key_codes.h"

#include <iterator>

namespace kestrune::platform {
namespace {

constexpr int kKeyboardPage = 7;
constexpr int kFirstUsage = 4;
// The virtual-key code of each usage of the keyboard page from A on; 0 for none.
constexpr uint8_t kVirtualKeys[] = {
    'A',  'B',  'C',  'D',  'E',  'F',  'G',  'H',  'I',  'J',  'K',  'L',  'M',   // A to M
    'N',  'O',  'P',  'Q',  'R',  'S',  'T',  'U',  'V',  'W',  'X',  'Y',  'Z',   // N to Z
    '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  '0',                     // 1 to 0
    0x0D, 0x1B, 0x08, 0x09, 0x20,                                                  // Enter to Space
    0xBD, 0xBB, 0xDB, 0xDD, 0xDC, 0xDC, 0xBA, 0xDE, 0xC0, 0xBC, 0xBE, 0xBF, 0x14,  // punctuation
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B,        // F1 to F12
    0x2C, 0x91, 0x13, 0x2D, 0x24, 0x21, 0x2E, 0x23, 0x22, 0x27, 0x25, 0x28, 0x26,  // Print to Up
    0x90, 0x6F, 0x6A, 0x6D, 0x6B, 0x0D, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x60, 0x6E,                                                  // number pad
    0xE2, 0x5D, 0,    0x92,                                                  // rare keys
    0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,  // F13 to F24
};
constexpr unsigned kAlt = 1, kControl = 2, kShift = 4, kWin = 8, kNoRepeat = 0x4000;

}  // namespace

Result<WindowsHotKey> ToWindowsHotKey(const HotKey& key) {
  const int page = key.usage >> 16;
  const int index = (key.usage & 0xffff) - kFirstUsage;
  if ((page != 0 && page != kKeyboardPage) || index < 0 || index >= std::ssize(kVirtualKeys) ||
      kVirtualKeys[index] == 0) {
    return Fail("the key {:#x} cannot be a hot key", key.usage);
  }
  if (key.caps_lock) return Fail("Caps Lock cannot be part of a hot key on Windows");
  // A key that is held down would otherwise repeat the action.
  return WindowsHotKey{kVirtualKeys[index], (key.alt ? kAlt : 0) | (key.control ? kControl : 0) |
                                                (key.shift ? kShift : 0) | (key.meta ? kWin : 0) |
                                                kNoRepeat};
}

}  // namespace kestrune::platform
