// One app for each support folder. A second start hands its arguments, such as a deep link, to the
// first and ends.
#pragma once

#include <QObject>
#include <QStringList>
#include <memory>

#include "app/models/app_paths.h"
#include "base/result.h"

class QLockFile;

namespace kestrune::app {

inline constexpr ErrorCode kErrAlreadyRunning{"another instance is running"};

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(const AppPaths& paths);
  ~SingleInstance() override;

  // The lock is held until this object is destroyed. Fails with kErrAlreadyRunning only if another
  // process holds it.
  Status acquire();
  bool isHeld() const { return m_lock != nullptr; }

  // For the process that did not get the lock. It blocks, for some seconds at most, and hands
  // nothing to a server of another user.
  Status handOver(const QStringList& arguments) const;
  // Where the first instance listens.
  QString serverName() const;

 signals:
  // Another start of the app was turned away. `arguments` may be empty.
  void secondStart(const QStringList& arguments);

 private:
  Status listen();

  AppPaths m_paths;
  std::unique_ptr<QLockFile> m_lock;
};

}  // namespace kestrune::app
