// New identifiers. Any thread may ask.
#pragma once

#include <QString>

#include "base/result.h"

namespace kestrune::app {

// For profiles, rules and scripts: ordered by time, and far above 2^53, so never to be held in a
// double. Fails while the clock stands behind the last id given.
Result<qint64> nextId();

// 32 hexadecimal digits that nobody can guess.
QString randomHexId();

}  // namespace kestrune::app
