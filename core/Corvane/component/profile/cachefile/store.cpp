#include "core/Corvane/component/profile/cachefile/store.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "base/scope_exit.h"
#include "platform/files.h"
#include "platform/random.h"

namespace kestrune::cachefile {
namespace {

using std::chrono::steady_clock;

// Another process holds the file, or is opening it too.
constexpr ErrorCode kErrLocked{"database is locked"};

// For another holder, such as a core that is still exiting.
constexpr auto kLockWait = std::chrono::seconds(1);

std::string Column(sqlite3_stmt* statement, int index) {
  if (index >= sqlite3_column_count(statement)) return {};
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, index));
  return {bytes, bytes + sqlite3_column_bytes(statement, index)};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  // SQLite gives its journal the permissions of the file that it finds.
  TRY(platform::CreateEmptyFile(path));
  // SQLite's own wait keeps the locks that the connection has taken, so two openers that each hold
  // a shared lock and want the other's gone wait each other out; and where waiting could deadlock,
  // as when one turns a new file to WAL while another holds the write lock, it refuses at once. So
  // each try starts from a closed connection, which holds nothing, and the pause between tries is
  // random, which sets two openers apart.
  const steady_clock::time_point deadline = steady_clock::now() + kLockWait;
  for (;;) {
    Result<std::unique_ptr<Store>> store = OpenOnce(path);
    if (store || !store.error().Is(kErrLocked) || steady_clock::now() >= deadline) return store;
    std::this_thread::sleep_for(std::chrono::milliseconds(platform::RandomBetween(1, 20)));
  }
}

Result<std::unique_ptr<Store>> Store::OpenOnce(const std::filesystem::path& path) {
  std::unique_ptr<Store> store(new Store());
  // Held while SQLite opens it by its path, so that no link is put in its place meanwhile.
  const std::unique_ptr<platform::PathHold> held = TRY(platform::HoldPath(path));
  const std::u8string name = path.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &store->database_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return store->LastError();
  }
  TRY(store->Prepare());
  return store;
}

Store::~Store() { sqlite3_close(database_); }

Status Store::Prepare() {
  TRY(Run("PRAGMA locking_mode = EXCLUSIVE"));
  // An empty file has nothing to lose, and setting it up with care would wait for the disk six
  // times while the core starts.
  if (TRY(Run("PRAGMA page_count")).at(0).first == "0") TRY(Run("PRAGMA synchronous = OFF"));
  TRY(Run("PRAGMA journal_mode = WAL"));
  TRY(Run("PRAGMA cache_size = -256"));
  const std::string version = TRY(Run("PRAGMA user_version")).at(0).first;
  const bool sound = TRY(Run("PRAGMA quick_check(1)")).at(0).first == "ok";
  if (!sound || (version != "0" && version != "1")) return Fail(kErrInvalidStore);
  if (version == "0") TRY(Atomically([&] { return CreateTable(); }));
  // A power cut may cost the last writes but not the file, and no write waits for the disk.
  TRY(Run("PRAGMA synchronous = NORMAL"));
  return {};
}

Status Store::CreateTable() {
  TRY(
      Run("CREATE TABLE IF NOT EXISTS entries (bucket BLOB, key BLOB, value BLOB NOT NULL, "
          "PRIMARY KEY (bucket, key)) WITHOUT ROWID"));
  TRY(Run("PRAGMA user_version = 1"));
  return {};
}

Result<std::optional<std::string>> Store::Get(std::string_view bucket, std::string_view key) {
  Entries rows = TRY(Run("SELECT value FROM entries WHERE bucket = ? AND key = ?", {bucket, key}));
  return rows.empty() ? std::nullopt : std::optional(std::move(rows[0].first));
}

Result<Store::Entries> Store::List(std::string_view bucket) {
  return Run("SELECT key, value FROM entries WHERE bucket = ? ORDER BY key", {bucket});
}

Status Store::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  TRY(Run("INSERT OR REPLACE INTO entries VALUES (?, ?, ?)", {bucket, key, value}));
  return {};
}

Status Store::Delete(std::string_view bucket, std::string_view key) {
  TRY(Run("DELETE FROM entries WHERE bucket = ? AND key = ?", {bucket, key}));
  return {};
}

Status Store::DeleteBucket(std::string_view bucket) {
  TRY(Run("DELETE FROM entries WHERE bucket = ?", {bucket}));
  return {};
}

Status Store::Atomically(const std::function<Status()>& steps) {
  TRY(Run("BEGIN EXCLUSIVE"));
  ScopeExit undo([&] { (void)Run("ROLLBACK"); });
  TRY(steps());
  TRY(Run("COMMIT"));
  undo.Dismiss();
  return {};
}

Result<Store::Entries> Store::Run(const char* sql,
                                  std::initializer_list<std::string_view> arguments) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, sql, -1, &statement, nullptr) != SQLITE_OK) return LastError();
  const ScopeExit finalize([&] { sqlite3_finalize(statement); });
  int position = 0;
  for (const std::string_view argument : arguments) {
    // A null pointer would bind NULL in place of an empty value.
    const char* bytes = argument.empty() ? "" : argument.data();
    if (sqlite3_bind_blob64(statement, ++position, bytes, argument.size(), SQLITE_STATIC) != 0) {
      return LastError();
    }
  }
  Entries rows;
  int outcome = 0;
  while ((outcome = sqlite3_step(statement)) == SQLITE_ROW) {
    rows.emplace_back(Column(statement, 0), Column(statement, 1));
  }
  if (outcome != SQLITE_DONE) return LastError();
  return rows;
}

Failure Store::LastError() const {
  const int code = sqlite3_errcode(database_);
  const char* text = sqlite3_errmsg(database_);
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return Fail(Error(kErrInvalidStore, text));
  return Fail(code == SQLITE_BUSY ? Error(kErrLocked, text) : Error(text));
}

}  // namespace kestrune::cachefile
