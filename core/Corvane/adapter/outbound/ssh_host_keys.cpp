#include "core/Corvane/adapter/outbound/ssh_host_keys.h"

#include <algorithm>
#include <mutex>

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/constant/path.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::outbound {
namespace {

// Lines kept by hand, a few per server: anything larger is no such file.
constexpr size_t kFileLimit = 1 << 20;

// Held on the blocking pool's threads alone, from reading the file to writing it.
std::mutex file_mutex;

Error Mismatch(const ssh::HostKey& key) {
  return {kErrHostKeyMismatch,
          fmt::format("host key mismatch, server send :{} {}", key.type, Base64Encode(key.blob))};
}

// A space or a line break in the address would make its line say something else.
bool IsKeepable(std::string_view server) {
  return !server.empty() && std::none_of(server.begin(), server.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

enum class Kept { kNone, kThis, kOther };

// What the file keeps for the server. Comments, and lines that say nothing, are passed over.
Kept Lookup(std::string_view file, std::string_view server, const ssh::HostKey& key) {
  Kept kept = Kept::kNone;
  for (const std::string_view line : Split(file, "\n")) {
    const std::string_view trimmed = Trim(line);
    const size_t end = std::min(trimmed.find_first_of(" \t"), trimmed.size());
    if (trimmed.substr(0, end) != server) continue;
    const Result<ssh::HostKey> recorded = ssh::ParseAuthorizedKey(trimmed.substr(end));
    if (!recorded) continue;
    if (recorded->blob == key.blob) return Kept::kThis;
    kept = Kept::kOther;
  }
  return kept;
}

// Whether the key was written.
Result<bool> CheckOrRecord(std::string_view server, const ssh::HostKey& key, bool record) {
  if (!IsKeepable(server)) return Fail("ssh: no host key can be kept for the address {}", server);
  const std::filesystem::path path = platform::PathOfText(Paths().SshHostKeys());
  return RunBlocking([&]() -> Result<bool> {
    const std::lock_guard lock(file_mutex);
    Result<std::string> file = platform::ReadFile(path, kFileLimit);
    if (!file && !file.error().Is(kErrNotExist)) return Fail(file.error());
    std::string content = file ? std::move(*file) : std::string();
    switch (Lookup(content, server, key)) {
      case Kept::kThis:
        return false;
      case Kept::kOther:
        return Fail(Mismatch(key));
      case Kept::kNone:
        break;
    }
    if (!record) return false;
    if (!content.empty() && !content.ends_with('\n')) content += '\n';
    content += fmt::format("{} {} {}\n", server, key.type, Base64Encode(key.blob));
    TRY(platform::WriteFile(path, content));
    return true;
  });
}

}  // namespace

Status CheckSshHostKey(std::string_view server, const ssh::HostKey& key) {
  TRY(CheckOrRecord(server, key, false));
  return {};
}

Result<bool> RecordSshHostKey(std::string_view server, const ssh::HostKey& key) {
  return CheckOrRecord(server, key, true);
}

}  // namespace kestrune::outbound
