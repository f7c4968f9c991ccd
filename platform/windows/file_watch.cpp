// One thread waits for the changes of every watched folder, in alertable sleep: the system runs
// the completion of each folder's read on it, and the watches' own requests come as calls queued to
// it too.
#include "platform/file_watch.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>

#include "base/text.h"
#include "platform/notifier_watch.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

class Notifier;

struct Folder {
  Notifier* notifier;
  HANDLE handle;
  OVERLAPPED overlapped{};
  int users = 0;
  bool closing = false;                                          // it has no users left
  bool stopped = false;                                          // its reading has ended
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // its first read is under way
  alignas(DWORD) char buffer[16 * 1024];
};

class Notifier {
 public:
  struct Entry {
    Folder* folder;
    std::wstring name;
    std::function<void()> on_change;
  };
  using Position = std::list<Entry>::iterator;

  static Result<std::shared_ptr<Notifier>> Shared() {
    static std::mutex mutex;
    static std::weak_ptr<Notifier> current;
    const std::lock_guard lock(mutex);
    if (auto notifier = current.lock()) return notifier;
    auto notifier = std::make_shared<Notifier>();
    notifier->thread_ = CreateThread(
        nullptr, 0,
        [](void* self) -> DWORD {
          static_cast<Notifier*>(self)->Run();
          return 0;
        },
        notifier.get(), 0, nullptr);
    if (notifier->thread_ == nullptr) return Fail(LastWindowsError());
    current = notifier;
    return notifier;
  }

  ~Notifier() {
    if (thread_ == nullptr) return;
    QueueUserAPC([](ULONG_PTR self) { reinterpret_cast<Notifier*>(self)->stopping_ = true; },
                 thread_, reinterpret_cast<ULONG_PTR>(this));
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }

  // Once this returns, changes are heard of.
  Result<Position> Add(const std::filesystem::path& path, std::function<void()> on_change) {
    std::unique_lock lock(mutex_);
    const std::wstring folder_path = ToLower(path.parent_path().wstring());
    auto folder = folders_.find(folder_path);
    if (folder == folders_.end()) {
      const HANDLE handle =
          CreateFileW(path.parent_path().c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
      if (handle == INVALID_HANDLE_VALUE) return Fail(LastWindowsError());
      folder = folders_.emplace(folder_path, new Folder{this, handle}).first;
      ++live_folders_;
      QueueUserAPC(
          [](ULONG_PTR address) {
            auto* folder = reinterpret_cast<Folder*>(address);
            const HANDLE started = folder->started;
            Read(folder);
            SetEvent(started);
          },
          thread_, reinterpret_cast<ULONG_PTR>(folder->second));
    }
    // The folder stays while it has a user.
    ++folder->second->users;
    const HANDLE started = folder->second->started;
    const Position position = entries_.insert(
        entries_.end(), {folder->second, ToLower(path.filename().wstring()), std::move(on_change)});
    lock.unlock();
    WaitForSingleObject(started, INFINITE);
    return position;
  }

  void Remove(Position position) {
    const std::lock_guard lock(mutex_);
    Folder* folder = position->folder;
    entries_.erase(position);
    if (--folder->users > 0) return;
    std::erase_if(folders_, [&](const auto& entry) { return entry.second == folder; });
    folder->closing = true;
    // Otherwise the folder goes once its read has ended, on the thread.
    if (folder->stopped) return Delete(folder);
    CancelIoEx(folder->handle, &folder->overlapped);
  }

 private:
  static std::wstring ToLower(std::wstring text) {
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
  }

  void Run() {
    while (!stopping_ || live_folders_ > 0) SleepEx(INFINITE, TRUE);
  }

  // On the thread. Under the lock, so that a Remove cancels either this read or none.
  static void Read(Folder* folder) {
    {
      const std::lock_guard lock(folder->notifier->mutex_);
      if (!folder->closing &&
          ReadDirectoryChangesW(folder->handle, folder->buffer, sizeof(folder->buffer), FALSE,
                                FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                    FILE_NOTIFY_CHANGE_SIZE,
                                nullptr, &folder->overlapped, &Completed)) {
        return;
      }
    }
    folder->notifier->Forget(folder);
  }

  static void CALLBACK Completed(DWORD error, DWORD size, OVERLAPPED* overlapped) {
    Folder* folder = CONTAINING_RECORD(overlapped, Folder, overlapped);
    if (error == ERROR_OPERATION_ABORTED || folder->closing) {
      return folder->notifier->Forget(folder);
    }
    folder->notifier->Report(*folder, error == ERROR_SUCCESS ? size : 0);
    Read(folder);
  }

  // A folder that can no longer be read keeps its watches until they end.
  void Forget(Folder* folder) {
    const std::lock_guard lock(mutex_);
    folder->stopped = true;
    if (folder->closing) Delete(folder);
  }

  void Delete(Folder* folder) {
    CloseHandle(folder->handle);
    CloseHandle(folder->started);
    delete folder;
    --live_folders_;
  }

  // Nothing read means that the system lost track, so every watch of the folder hears of it.
  void Report(const Folder& folder, DWORD size) {
    std::vector<std::wstring> names;
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= size;) {
      const auto* event = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(folder.buffer + at);
      if (event->Action != FILE_ACTION_REMOVED && event->Action != FILE_ACTION_RENAMED_OLD_NAME) {
        names.push_back(ToLower({event->FileName, event->FileNameLength / sizeof(wchar_t)}));
      }
      if (event->NextEntryOffset == 0) break;
      at += event->NextEntryOffset;
    }
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.folder == &folder &&
          (size == 0 || std::find(names.begin(), names.end(), entry.name) != names.end())) {
        entry.on_change();
      }
    }
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
  std::map<std::wstring, Folder*> folders_;
  HANDLE thread_ = nullptr;
  std::atomic<int> live_folders_ = 0;
  bool stopping_ = false;  // of the thread alone
};

}  // namespace

Result<std::unique_ptr<FileWatch>> WatchFile(const std::filesystem::path& path,
                                             std::function<void()> on_change) {
  return WatchThrough<Notifier>(path, std::move(on_change));
}

}  // namespace kestrune::platform
