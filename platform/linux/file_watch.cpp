/*
 * Reports that a file was created, written or moved into place, by watching its folder with
 * inotify. Notifier owns the inotify instance, the list of entries and a thread, which waits in
 * Run and hands each event to Report to call the entries that match. Add, Remove and Report take
 * one mutex, since callers' threads and that thread share the list.
 */
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>
#include "platform/notifier_watch.h"

namespace kestrune::platform {
namespace {

Failure LastError() { return Fail(Error::FromSystem({errno, std::generic_category()})); }

// A user may have only a few inotify instances, so all watches share one while any exists.
class Notifier {
 public:
  struct Entry {
    int folder;
    std::string name;
    std::function<void()> on_change;
  };
  using Position = std::list<Entry>::iterator;

  static Result<std::shared_ptr<Notifier>> Shared() {
    static std::mutex mutex;
    // Held weakly, so that the last watch to go ends the thread and closes the descriptors, and
    // the next call starts afresh.
    static std::weak_ptr<Notifier> current;
    const std::lock_guard lock(mutex);
    if (auto notifier = current.lock()) return notifier;
    auto notifier = std::make_shared<Notifier>();
    if (notifier->events_ < 0 || notifier->stop_ < 0) return LastError();
    notifier->thread_ = std::thread(&Notifier::Run, notifier.get());
    current = notifier;
    return notifier;
  }

  ~Notifier() {
    if (thread_.joinable()) {
      // Wakes Run from a poll without time limit; the descriptors may close only after the thread
      // that reads them has ended.
      eventfd_write(stop_, 1);
      thread_.join();
    }
    close(events_);
    close(stop_);
  }

  Result<Position> Add(const std::filesystem::path& path, std::function<void()> on_change) {
    const std::lock_guard lock(mutex_);
    const int folder =
        inotify_add_watch(events_, path.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
    if (folder < 0) return LastError();
    return entries_.insert(entries_.end(), {folder, path.filename(), std::move(on_change)});
  }

  void Remove(Position position) {
    const std::lock_guard lock(mutex_);
    const int folder = position->folder;
    entries_.erase(position);
    // On one instance, inotify gives the same descriptor each time a folder is added, so it must
    // stay until the last entry with it goes.
    if (std::none_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.folder == folder; })) {
      inotify_rm_watch(events_, folder);
    }
  }

 private:
  void Run() {
    pollfd sources[] = {{events_, POLLIN}, {stop_, POLLIN}};
    while (sources[1].revents == 0) {
      if (poll(sources, 2, -1) < 0 && errno != EINTR) return;
      alignas(inotify_event) char buffer[4096];
      // Does not block if only stop_ woke the poll: it gives -1, and the loop below is skipped.
      const ssize_t size = read(events_, buffer, sizeof(buffer));
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        Report(*event);
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  void Report(const inotify_event& event) {
    // The callbacks run under this mutex, so on_change must not add or remove a watch itself. In
    // return, none runs once Remove is done.
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      const bool named = entry.folder == event.wd && event.len > 0 && entry.name == event.name;
      // After an overflow it is unknown whose events were lost, so each entry is told.
      if (named || (event.mask & IN_Q_OVERFLOW)) entry.on_change();
    }
  }

  const int events_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int stop_ = eventfd(0, EFD_CLOEXEC);
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatch>> WatchFile(const std::filesystem::path& path,
                                             std::function<void()> on_change) {
  return WatchThrough<Notifier>(path, std::move(on_change));
}

}  // namespace kestrune::platform
