/*
 * Keeps the values in memory and queues a write of the whole map after each change. Writes are
 * refused until load() has succeeded, and again after erase().
 */
#include "app/database/preferences.h"

#include "app/state/qt_text.h"
#include "base/json.h"
#include "platform/files.h"

namespace kestrune::app {

Preferences::Preferences(const QString& path) : m_path(toPath(path)) {}

Status Preferences::load() {
  const Result<std::string> text = platform::ReadFile(m_path);
  if (!text && !text.error().Is(kErrNotExist)) return Fail(text.error());
  if (text) {
    const Result<Value> values = ParseJson(*text);
    if (!values || !values->IsMap()) return Fail(kErrPreferencesCorrupt);
    m_values = values->AsMap();
  }
  m_loaded = true;
  return {};
}

Status Preferences::setAside() {
  TRY(platform::SetAside(m_path));
  return {};
}

Future<void> Preferences::set(std::string_view key, Value value) {
  m_values.Set(key, std::move(value));
  return write();
}

Future<void> Preferences::remove(std::string_view key) {
  return m_values.Erase(key) ? write() : Future<void>();
}

Future<void> Preferences::erase() {
  m_values = {};
  const Future<void> written = write();
  // Cleared only after write(), which would otherwise refuse to empty the file.
  m_loaded = false;
  return written;
}

Future<void> Preferences::write() {
  if (!m_loaded) return Fail("the preferences are not loaded");
  // The task gets its own copy of the map, so later changes on the UI thread do not reach a write
  // already queued.
  return m_writer.run(
      [path = m_path, values = m_values] { return platform::WriteFile(path, ToJson(values)); });
}

}  // namespace kestrune::app
