// The files behind the small stores: read whole, replaced in one step, owner-only.
#pragma once

#include <QDateTime>
#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/value.h"

namespace kestrune::app {

// Malformed UTF-8 is replaced.
Result<QString> readTextFile(const QString& path);
Status writeTextFile(const QString& path, const QString& text);
// Replaces files that belong together, in order. Each is written in full beside its place before
// any takes its place, so that a write that fails, as on a full disk, leaves them all as they were.
Status writeFilesTogether(const std::vector<std::pair<QString, std::string>>& files);
Status deleteIfExists(const QString& path);

// Null when there is no file. So it is after one that holds no JSON list or object was set aside.
// A file that merely cannot be read just now is a failure, so that nobody writes over it.
Result<Value> readJsonStore(const QString& path);
Status writeJsonStore(const QString& path, const Value& content);

// The text form of a stored value of any kind; empty for null.
QString storedText(const Value& value);
// The start of the epoch when it is no date.
QDateTime storedDate(const Value& value);

}  // namespace kestrune::app
