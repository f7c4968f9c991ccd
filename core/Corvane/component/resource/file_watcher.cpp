#include "core/Corvane/component/resource/file_watcher.h"

#include "core/runtime/timer.h"
#include "platform/file_watch.h"
#include "platform/files.h"

namespace kestrune::resource {

constexpr Duration kQuietTime = 100ms;

Result<FileWatcher> WatchFile(const std::string& path, std::function<void()> on_change) {
  struct Watcher {
    explicit Watcher(std::function<void()> function) : quiet(std::move(function)) {}
    Timer quiet;
    std::unique_ptr<platform::FileWatch> watch;
  };
  auto watcher = std::make_shared<Watcher>(std::move(on_change));
  const auto restart = [timer = &watcher->quiet] { timer->Reset(kQuietTime); };
  watcher->watch = TRY(platform::WatchFile(platform::PathOfText(path), restart));
  return watcher;
}

}  // namespace kestrune::resource
