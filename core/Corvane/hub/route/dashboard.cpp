#include "core/Corvane/hub/route/dashboard.h"

#include <fstream>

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

// A file as it was found, to tell whether it is still the same.
struct Found {
  fs::path path;
  // As the request named it in the folder, before any link was followed.
  fs::path named;
  uint64_t size = 0;
  fs::file_time_type written;

  bool operator==(const Found&) const = default;
};

Result<Found> Look(const fs::path& file) {
  std::error_code code;
  Found found{.path = file, .size = fs::file_size(file, code)};
  if (!code) found.written = fs::last_write_time(file, code);
  if (code) return Fail(kErrNotExist);
  return found;
}

Result<Found> FindInside(const fs::path& folder, const std::string& name) {
  if (!IsLocalPath(name)) return Fail(kErrNotExist);
  // Where the system refuses to follow a link that the folder's user put there, nothing of what
  // it leads to is shown.
  TRY(platform::HoldPath(folder / platform::PathOfText(name)));
  std::error_code code;
  const fs::path root = fs::canonical(folder, code);
  const fs::path file = code ? fs::path() : fs::canonical(root / platform::PathOfText(name), code);
  if (code || !IsLocalPath(file.lexically_relative(root).generic_string()))
    return Fail(kErrNotExist);
  if (fs::is_directory(file, code)) return Fail(kErrIsFolder);
  if (!fs::is_regular_file(file, code)) return Fail(kErrNotExist);
  Found found = TRY(Look(file));
  found.named = folder / platform::PathOfText(name);
  if (found.size > kMaxFileSize) return Fail(platform::kErrFileTooLarge);
  return found;
}

// The file is opened for each piece and closed after it, so that a client who is slow to take the
// reply keeps no file open, which on a system that won't remove an open file would keep the
// dashboard from being replaced. A file that has changed meanwhile ends the reply.
Result<size_t> ReadPiece(const Found& found, uint64_t offset, MutableBytes room) {
  const std::unique_ptr<platform::PathHold> held = TRY(platform::HoldPath(found.named));
  Found now = TRY(Look(found.path));
  now.named = found.named;
  if (now != found) return Fail("the file has changed");
  std::ifstream in(found.path, std::ios::binary);
  in.seekg(std::streamoff(offset));
  in.read(reinterpret_cast<char*>(room.data()), std::streamsize(room.size()));
  if (in.bad() || in.gcount() <= 0) return Fail("the file ends early");
  return size_t(in.gcount());
}

}  // namespace

void ServeDashboard(Exchange& exchange, const std::string& folder) {
  if (exchange.head().method != "GET") return exchange.ReplyEmpty(405);
  const std::string& path = exchange.path();
  std::string name = "." + PercentDecode(TrimPrefix(path, "/ui")).value_or(":");
  if (name.ends_with('/')) name += "index.html";

  const Result<Found> found =
      RunBlocking([&] { return FindInside(platform::PathOfText(folder), name); });
  if (found) {
    return exchange.ReplyPieces(
        200, ContentType(name), found->size, [&](uint64_t offset, MutableBytes room) {
          return RunBlocking([&] { return ReadPiece(*found, offset, room); });
        });
  }
  if (path != "/ui" && !found.error().Is(kErrIsFolder)) {
    return exchange.ReplyText(404, "404 page not found\n");
  }
  exchange.reply_headers().Set("Location", path + "/");
  exchange.ReplyEmpty(307);
}

}  // namespace kestrune::route
