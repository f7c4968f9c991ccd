#include "core/Corvane/component/resolver/hosts_file.h"

#include "base/text.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::resolver {
namespace {

std::unordered_map<std::string, std::vector<IpAddr>> Parse(std::string_view text) {
  std::unordered_map<std::string, std::vector<IpAddr>> table;
  for (const std::string_view line : Split(text, "\n")) {
    const auto words = Fields(Cut(line, "#").before);
    const IpAddr addr = words.empty() ? IpAddr() : IpAddr::ParseOrNone(words[0]).Unmap();
    for (size_t i = 1; addr.IsValid() && i < words.size(); ++i) {
      table[ToLower(TrimSuffix(words[i], "."))].push_back(addr);
    }
  }
  return table;
}

}  // namespace

HostsFile::HostsFile(std::filesystem::path path, Duration lifetime)
    : path_(std::move(path)), lifetime_(lifetime), table_(std::make_shared<const Table>()) {}

std::vector<IpAddr> HostsFile::Find(std::string_view host) {
  if (Now() >= next_check_.load()) Refresh();
  const auto table = table_.Load();
  const auto entry = table->find(ToLower(host));
  return entry != table->end() ? entry->second : std::vector<IpAddr>();
}

void HostsFile::Refresh() {
  std::lock_guard turn(refresh_turn_);
  if (Now() < next_check_.load()) return;
  RunBlocking([&] {
    std::error_code missing;
    const auto modified = std::filesystem::last_write_time(path_, missing);
    if (modified_ == modified) return;
    // A file that is there but can't be read just now, as one that another program holds open or
    // is replacing, keeps the names last read from it until it can, whenever that is.
    Result<std::string> text = missing ? std::string() : platform::ReadFile(path_);
    if (!text) return;
    table_.Store(std::make_shared<const Table>(Parse(*text)));
    modified_ = modified;
  });
  next_check_ = After(lifetime_);
}

}  // namespace kestrune::resolver
