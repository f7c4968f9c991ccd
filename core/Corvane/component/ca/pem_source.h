// Options that hold either PEM text or the path of a file with it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace kestrune::ca {

// The texts of a group of such options. Any task may call it, and may then wait for the disk.
class PemSources {
 public:
  using Take = std::function<Status(const std::vector<std::string>& texts)>;

  // Hands the texts to `take`, now and after each change. `what` names them in errors.
  static Result<std::shared_ptr<PemSources>> Open(std::string_view what,
                                                  const std::vector<std::string>& options,
                                                  Take take);

  // Looks for changed files, at most once a second. Doing that on use needs no task of its own.
  void Refresh();

 private:
  struct Source {
    std::string text;
    std::string path;  // empty for a text that was given
  };

  std::string Stamp() const;
  Result<std::vector<std::string>> Read() const;

  std::vector<Source> sources_;
  Take take_;
  std::mutex mutex_;
  TimePoint next_look_ = kNoDeadline;
  std::string stamp_;
};

// A function that gives what `parse` makes of the options' current texts. While those don't parse
// it gives the last good value.
template <typename T>
Result<std::function<T()>> LoadAndFollow(std::string_view what,
                                         const std::vector<std::string>& options,
                                         Result<T> (*parse)(const std::vector<std::string>&)) {
  struct Latest {
    std::mutex mutex;
    std::unique_ptr<T> value;
  };
  const auto latest = std::make_shared<Latest>();
  const auto take = [latest, parse](const std::vector<std::string>& texts) -> Status {
    T parsed = TRY(parse(texts));
    const std::lock_guard lock(latest->mutex);
    latest->value = std::make_unique<T>(std::move(parsed));
    return {};
  };
  const std::shared_ptr<PemSources> sources = TRY(PemSources::Open(what, options, take));
  return [latest, sources] {
    sources->Refresh();
    const std::lock_guard lock(latest->mutex);
    return *latest->value;
  };
}

}  // namespace kestrune::ca
