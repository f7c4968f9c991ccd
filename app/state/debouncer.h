// Turns a burst of requests into one action. Pending actions are dropped with the debouncer.
#pragma once

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>

namespace kestrune::app {

class Debouncer {
 public:
  static constexpr std::chrono::milliseconds kDefaultDelay{600};

  // Runs `action` after `delay`, in place of whatever is pending under `key`.
  void call(const QString& key, std::function<void()> action,
            std::chrono::milliseconds delay = kDefaultDelay);
  void cancel(const QString& key);
  // Runs what is pending under `key` now.
  void flush(const QString& key);
  bool isPending(const QString& key) const;

 private:
  struct Entry {
    std::function<void()> action;
    QTimer timer;
  };
  std::map<QString, Entry> m_entries;
};

}  // namespace kestrune::app
