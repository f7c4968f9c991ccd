// Amounts as people read them.
#pragma once

#include <QString>

namespace kestrune::app {

// With at most that many decimals: 1.50 gives "1.5", and 2.00 gives "2".
QString formatTrimmedDecimal(double value, int decimals);

struct ByteSize {
  QString amountText;
  QString unitName;
};

// In the largest unit, up to TB, of which `scale` holds at least one.
ByteSize splitByteSize(qint64 bytes, qint64 scale, int decimals);
inline ByteSize splitByteSize(qint64 bytes) { return splitByteSize(bytes, bytes, 1); }

// Such as "1.5KB".
inline QString byteSizeText(const ByteSize& size) { return size.amountText + size.unitName; }
inline QString byteSizeText(qint64 bytes) { return byteSizeText(splitByteSize(bytes)); }

}  // namespace kestrune::app
