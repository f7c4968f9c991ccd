// The watch that WatchFile hands out on every system: a place in the system's shared notifier,
// given back when the watch is dropped. `Notifier` is each system's own, with Shared, Add and
// Remove.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/file_watch.h"

namespace kestrune::platform {

template <typename Notifier>
class NotifierWatch final : public FileWatch {
 public:
  NotifierWatch(std::shared_ptr<Notifier> notifier, typename Notifier::Position position)
      : notifier_(std::move(notifier)), position_(position) {}
  ~NotifierWatch() override { notifier_->Remove(position_); }

 private:
  const std::shared_ptr<Notifier> notifier_;
  const typename Notifier::Position position_;
};

template <typename Notifier>
Result<std::unique_ptr<FileWatch>> WatchThrough(const std::filesystem::path& path,
                                                std::function<void()> on_change) {
  const std::string context = "watch " + path.string();
  auto notifier = TRY(Notifier::Shared(), context);
  const auto position = TRY(notifier->Add(path, std::move(on_change)), context);
  return std::make_unique<NotifierWatch<Notifier>>(std::move(notifier), position);
}

}  // namespace kestrune::platform
