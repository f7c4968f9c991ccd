// What the system tells a running program. Callbacks run on the UI thread while `context` lives.
#pragma once

#include <QObject>
#include <functional>

namespace kestrune::platform {

// With true before the machine sleeps, and with false when it has woken.
void WatchSleep(QObject* context, std::function<void(bool sleeping)> callback);

// When the session is ending or the program is told to. It is then up to the program to end. Where
// the system ends the program as soon as it has told it, the program's end runs, for a few seconds
// at most, before the system hears back.
void WatchTermination(QObject* context, std::function<void()> callback);

// Calls back when the system warns that memory is running out.
void WatchMemoryPressure(QObject* context, std::function<void()> callback);

}  // namespace kestrune::platform
