// Named buckets of keys and values in one SQLite file, which stays locked against other processes
// while it is open. Its calls block, and it serves one thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

struct sqlite3;

namespace kestrune::cachefile {

// The file is damaged, or not a store of this version.
inline constexpr ErrorCode kErrInvalidStore{"invalid database"};

class Store {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  // Waits a second for another holder of the file. Only the owner can read a file made here.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);
  ~Store();

  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
  // In the byte order of their keys.
  Result<Entries> List(std::string_view bucket);
  Status Put(std::string_view bucket, std::string_view key, std::string_view value);
  Status Delete(std::string_view bucket, std::string_view key);
  Status DeleteBucket(std::string_view bucket);

  // All of the steps' changes, or none if they fail.
  Status Atomically(const std::function<Status()>& steps);

 private:
  Store() = default;
  static Result<std::unique_ptr<Store>> OpenOnce(const std::filesystem::path& path);
  Status Prepare();
  Status CreateTable();
  // Gives the first two columns of each row.
  Result<Entries> Run(const char* sql, std::initializer_list<std::string_view> arguments = {});
  Failure LastError() const;

  sqlite3* database_ = nullptr;
};

}  // namespace kestrune::cachefile
