/*
 * Keeps a timer and an action for each key, where a new call replaces the action and restarts the
 * timer, and both the timeout and a direct flush run the action the same way.
 */
#include "app/state/debouncer.h"

#include <utility>

namespace kestrune::app {

void Debouncer::call(const QString& key, std::function<void()> action,
                     std::chrono::milliseconds delay) {
  const auto [position, isNew] = m_entries.try_emplace(key);
  Entry& entry = position->second;
  if (isNew) {
    entry.timer.setSingleShot(true);
    entry.timer.callOnTimeout([this, key] { flush(key); });
  }
  entry.action = std::move(action);
  entry.timer.start(delay);
}

void Debouncer::cancel(const QString& key) {
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return;
  found->second.timer.stop();
  found->second.action = nullptr;
}

void Debouncer::flush(const QString& key) {
  if (!isPending(key)) return;
  // The entry is emptied before the action runs, so that the action may use call() under the same
  // key without having its new request wiped afterwards.
  const std::function<void()> action = std::move(m_entries.at(key).action);
  cancel(key);
  action();
}

bool Debouncer::isPending(const QString& key) const {
  const auto found = m_entries.find(key);
  return found != m_entries.end() && found->second.action != nullptr;
}

}  // namespace kestrune::app
