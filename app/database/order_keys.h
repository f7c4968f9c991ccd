// Short texts that sort, byte by byte, in the order of a list. A key is a number in base 62 behind
// a letter that tells how many digits follow: "a0" to "az", then "b00" to "bzz", and so on.
#pragma once

#include <QStringList>

namespace kestrune::app {

QStringList generateOrderKeys(qsizetype count);

}  // namespace kestrune::app
