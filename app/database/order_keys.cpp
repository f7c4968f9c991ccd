/*
 * Generates ascending order keys by counting up from "a0".
 */
#include "app/database/order_keys.h"

namespace kestrune::app {
namespace {

char nextDigit(char digit) { return digit == '9' ? 'A' : digit == 'Z' ? 'a' : char(digit + 1); }

// Carries like an odometer: "a9" becomes "aA", "b0z" becomes "b10", and "az" overflows into the
// longer "b00".
void increment(std::string& key) {
  for (size_t place = key.size() - 1; place > 0; --place) {
    const bool carries = key[place] == 'z';
    key[place] = carries ? '0' : nextDigit(key[place]);
    if (!carries) return;
  }
  ++key.front();
  key += '0';
}

}  // namespace

QStringList generateOrderKeys(qsizetype count) {
  QStringList keys;
  for (std::string key = "a0"; keys.size() < count; increment(key))
    keys << QString::fromStdString(key);
  return keys;
}

}  // namespace kestrune::app
