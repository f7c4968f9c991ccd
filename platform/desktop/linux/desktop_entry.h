// What the freedesktop.org entry files have in common.
#pragma once

#include <QString>

namespace kestrune::platform {

// A program's path as the first word of an "Exec" line.
inline QString QuotedForExec(QString program) {
  // Escaped twice: once as an argument, and once as a value of the file.
  for (const char special : {'\\', '"', '`', '$'})
    program.replace(special, QString('\\') + special);
  return '"' + program.replace('\\', "\\\\").replace('%', "%%").replace('\n', "\\n") + '"';
}

}  // namespace kestrune::platform
