// Ways to start the core program, and the handle on one that was started.
#pragma once

#include <QString>
#include <memory>

#include "app/state/future.h"

namespace kestrune::app {

struct CoreStopResult {
  bool accepted = false;   // there was still a process to ask
  bool confirmed = false;  // its exit was seen

  bool operator==(const CoreStopResult&) const = default;
};

// Destroying a session ends its process for good.
class CoreSession {
 public:
  virtual ~CoreSession() = default;

  virtual QString sessionId() const = 0;
  virtual qint64 pid() const = 0;
  virtual Future<void> exited() const = 0;
  // Calls during a stop share it. One that was not confirmed can be tried again.
  virtual Future<CoreStopResult> stop() = 0;
};

class CoreLauncher {
 public:
  virtual ~CoreLauncher() = default;
  virtual Future<std::shared_ptr<CoreSession>> start(const QString& address,
                                                     const QString& sessionId) = 0;
};

// Runs `program` as a child of the app, with the app's rights, and logs what it prints.
std::unique_ptr<CoreLauncher> makeDirectCoreLauncher(const QString& program);

}  // namespace kestrune::app
