// The app's own diagnostic lines. They go to standard output and, once start-up has finished, into
// the log page's list. Any thread may log.
#pragma once

#include <QObject>
#include <functional>

#include "app/models/core_records.h"

namespace kestrune::app {

void printLog(const QString& message, LogLevel level = LogLevel::info);

// Logs "<step> ===> <error>" as a warning.
void logFailure(const QString& step, const Error& error);

// Only the scheme and host, for the rest of a URL may be a credential.
QString loggableUrl(const QString& url);

// From now on `receive` also gets each line, on the UI thread, for as long as `context` lives.
void setLogReceiver(QObject* context, std::function<void(const Log&)> receive);

}  // namespace kestrune::app
