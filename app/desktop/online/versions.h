// The versions file, and what it means for the running version.
#pragma once

#include <QDate>
#include <optional>

#include "app/desktop/online/service_settings.h"
#include "base/result.h"
#include "base/value.h"

namespace kestrune::app {

struct UpdateInfo {
  QString latest;
  QString changelog;
  QString downloadUrl;  // empty when there is no package for this installation
  bool forced = false;
};

// "1.2.3+4" style. Gives the sign of a − b.
int compareVersions(const QString& a, const QString& b);

// Nothing when the running version will do, or when the release offered is not newer than it; a
// failure for a file without the expected shape.
Result<std::optional<UpdateInfo>> evaluateVersions(const QString& currentVersion,
                                                   const QStringList& packageKeys,
                                                   const QString& serviceBase, const Value& file);

// The origins at which the file may be on that day.
QStringList updateEndpoints(const ServiceSettings& settings, QDate date);

// A plain file name, whatever the address holds.
QString installerFileName(const QString& url);

}  // namespace kestrune::app
