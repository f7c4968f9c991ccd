#include "core/Corvane/hub/route/dashboard.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/constant/path.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::route {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFileSize = 64 << 20;
constexpr ErrorCode kErrIsFolder{"is a folder"};

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"}};
  for (const auto& [extension, type] : kTypes) {
    if (EqualsIgnoreCase(CutLast(name, ".").after, extension)) return type;
  }
  return "application/octet-stream";
}

Result<std::string> ReadInside(const fs::path& folder, const std::string& name) {
  if (!IsLocalPath(name)) return Fail(kErrNotExist);
  std::error_code code;
  const fs::path root = fs::canonical(folder, code);
  const fs::path file = code ? fs::path() : fs::canonical(root / name, code);
  if (code || !IsLocalPath(file.lexically_relative(root).generic_string()))
    return Fail(kErrNotExist);
  if (fs::is_directory(file, code)) return Fail(kErrIsFolder);
  if (!fs::is_regular_file(file, code)) return Fail(kErrNotExist);
  return platform::ReadFile(file, kMaxFileSize);
}

}  // namespace

void ServeDashboard(Exchange& exchange, const std::string& folder) {
  if (exchange.head().method != "GET") return exchange.ReplyEmpty(405);
  const std::string& path = exchange.path();
  std::string name = "." + PercentDecode(TrimPrefix(path, "/ui")).value_or(":");
  if (name.ends_with('/')) name += "index.html";

  const Result<std::string> content = RunBlocking([&] { return ReadInside(folder, name); });
  if (content) return exchange.Reply(200, ContentType(name), *content);
  if (path != "/ui" && !content.error().Is(kErrIsFolder)) {
    return exchange.ReplyText(404, "404 page not found\n");
  }
  exchange.reply_headers().Set("Location", path + "/");
  exchange.ReplyEmpty(307);
}

}  // namespace kestrune::route
