/*
 * Turns numbers and byte counts into short display text without trailing zeros.
 */
#include "app/ui_kit/number_text.h"

#include <iterator>

namespace kestrune::app {

QString formatTrimmedDecimal(double value, int decimals) {
  QString text = QString::number(value, 'f', decimals);
  // Without this test, 100 at 0 decimals would lose its zeros and read "1".
  if (text.contains('.')) {
    while (text.endsWith('0')) text.chop(1);
    if (text.endsWith('.')) text.chop(1);
  }
  // A negative amount that rounds to nothing.
  return text == "-0" ? "0" : text;
}

ByteSize splitByteSize(qint64 bytes, qint64 scale, int decimals) {
  constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  auto amount = static_cast<double>(bytes);
  size_t unit = 0;
  // The unit follows `scale` alone: 1536 drops to 1 after one step, which gives KB.
  for (; scale >= 1024 && unit + 1 < std::size(kUnits); ++unit) {
    scale /= 1024;
    amount /= 1024;
  }
  return {formatTrimmedDecimal(amount, decimals), kUnits[unit]};
}

}  // namespace kestrune::app
