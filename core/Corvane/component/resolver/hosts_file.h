// The system's hosts file, which names that the configuration doesn't list are looked up in. It
// may list a great many names, so it is parsed only when it has changed, which is looked at once
// per `lifetime`. Any task may call; a search may wait while the file is read again.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "core/Corvane/common/typed_value.h"
#include "core/runtime/sync.h"

namespace kestrune::resolver {

class HostsFile {
 public:
  HostsFile(std::filesystem::path path, Duration lifetime);

  // None when the file doesn't list the name.
  std::vector<IpAddr> Find(std::string_view host);

 private:
  using Table = std::unordered_map<std::string, std::vector<IpAddr>>;

  void Refresh();

  const std::filesystem::path path_;
  const Duration lifetime_;
  TypedValue<std::shared_ptr<const Table>> table_;
  std::atomic<TimePoint> next_check_ = kExpired;
  Mutex refresh_turn_;
  // Of the file whose names the table holds.
  std::optional<std::filesystem::file_time_type> modified_;
};

}  // namespace kestrune::resolver
