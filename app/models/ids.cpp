#include "app/models/ids.h"

#include <QDateTime>
#include <mutex>

#include "app/state/qt_text.h"
#include "base/encoding.h"
#include "platform/random.h"

namespace kestrune::app {

Result<qint64> nextId() {
  constexpr qint64 kEpoch = 1704067200000;  // 2024-01-01 UTC
  constexpr qint64 kWorker = 1 << 12;
  static std::mutex mutex;
  static qint64 last = -1;
  static qint64 sequence = 0;

  const std::lock_guard lock(mutex);
  qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (now < last) {
    return Fail("Clock moved backwards. Refusing to generate id for {} milliseconds", last - now);
  }
  sequence = now == last ? (sequence + 1) % kWorker : 0;
  while (sequence == 0 && now <= last) now = QDateTime::currentMSecsSinceEpoch();
  last = now;
  return (now - kEpoch) << 22 | kWorker | sequence;
}

QString randomHexId() { return toQString(HexEncode(platform::RandomArray<16>())); }

}  // namespace kestrune::app
