#include "app/config_compile/store_file.h"

#include "app/models/app_log.h"
#include "app/models/date_text.h"
#include "app/state/qt_text.h"
#include "base/json.h"
#include "platform/files.h"

namespace kestrune::app {

Result<QString> readTextFile(const QString& path) {
  const std::string bytes = TRY(platform::ReadFile(toPath(path)));
  return fileText(bytes);
}

Status writeTextFile(const QString& path, const QString& text) {
  return platform::WriteFile(toPath(path), text.toStdString());
}

Status writeFilesTogether(const std::vector<std::pair<QString, std::string>>& files) {
  std::vector<std::filesystem::path> staged;
  const auto discard = [&] {
    std::error_code ignored;
    for (const std::filesystem::path& path : staged) std::filesystem::remove(path, ignored);
  };
  for (const auto& [path, content] : files) {
    staged.push_back(toPath(path + ".saving"));
    if (const Status written = platform::WriteFile(staged.back(), content); !written) {
      discard();
      return written;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::error_code code;
    std::filesystem::rename(staged[i], toPath(files[i].first), code);
    if (code) return Fail("rename {}: {}", files[i].first, Error::FromSystem(code));
  }
  return {};
}

Status deleteIfExists(const QString& path) {
  std::error_code code;
  std::filesystem::remove(toPath(path), code);
  if (code) return Fail("remove {}: {}", path, Error::FromSystem(code));
  return {};
}

Result<Value> readJsonStore(const QString& path) {
  const Result<std::string> text = platform::ReadFile(toPath(path));
  if (!text) return text.error().Is(kErrNotExist) ? Result<Value>(Value()) : Fail(text.error());
  Result<Value> content = ParseJson(*text);
  if (content && (content->IsMap() || content->IsList())) return content;
  const std::filesystem::path aside = TRY(platform::SetAside(toPath(path)));
  printLog("An unreadable file was set aside as " + fromPath(aside), LogLevel::warning);
  return Value();
}

Status writeJsonStore(const QString& path, const Value& content) {
  return platform::WriteFile(toPath(path), ToJson(content));
}

QString storedText(const Value& value) { return toQString(value.ToString()); }

QDateTime storedDate(const Value& value) {
  return parseOptionalDate(storedText(value)).value_or(QDateTime::fromSecsSinceEpoch(0));
}

}  // namespace kestrune::app
