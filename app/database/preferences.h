// Small values under text keys, in one JSON file. Reads come from memory. Each change rewrites the
// file on a worker, in one step; destroying the object waits for that. UI thread only.
#pragma once

#include <QString>

#include "app/state/worker.h"
#include "base/value.h"

namespace kestrune::app {

inline constexpr ErrorCode kErrPreferencesCorrupt{"the preferences file is corrupt"};

class Preferences {
 public:
  explicit Preferences(const QString& path);

  // No file is no failure. Until this has succeeded nothing is written, so that a file that could
  // not be read is never overwritten.
  Status load();
  // For a corrupt file that the user gives up on: the next start begins afresh.
  Status setAside();

  // Null for a key that is not there.
  const Value& get(std::string_view key) const { return m_values[key]; }
  Future<void> set(std::string_view key, Value value);
  Future<void> remove(std::string_view key);
  // Removes every key for good: no later change is written.
  Future<void> erase();

 private:
  Future<void> write();

  std::filesystem::path m_path;
  bool m_loaded = false;
  ValueMap m_values;
  SerialWorker m_writer;
};

}  // namespace kestrune::app
