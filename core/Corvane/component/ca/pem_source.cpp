/*
 * Finds out whether options are PEM text or paths, and keeps the result current when they are
 * files. Open offers the options to `take` as they stand and turns to the disk only if that fails.
 * Refresh, called on use, compares a stamp of the files' times and sizes and passes the texts to
 * `take` again when it differs. The mutex guards only the time of the next look; that time in turn
 * lets one task at a time touch the stamp.
 */
#include "core/Corvane/component/ca/pem_source.h"

#include "base/text.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::ca {
namespace {

constexpr Duration kLookInterval = 1s;
constexpr size_t kMaxFileSize = 16 << 20;

// A key that doesn't parse must not be taken for a path: the error about that would quote it.
bool IsPath(std::string_view option) {
  constexpr size_t kLongestPath = 1024;
  return !option.empty() && option.size() <= kLongestPath && !Contains(option, "-----") &&
         !Contains(option, '\n');
}

}  // namespace

Result<std::shared_ptr<PemSources>> PemSources::Open(std::string_view what,
                                                     const std::vector<std::string>& options,
                                                     Take take) {
  const auto failure = [what](const Error& format, const Error& path) {
    return Fail("parse {} failed, maybe format error:{}, or path error: {}", what, format, path);
  };
  auto self = std::make_shared<PemSources>();
  self->take_ = std::move(take);
  const Status as_given = self->take_(options);
  // Leaves next_look_ at kNoDeadline, so for options given as text Refresh returns without
  // touching the disk.
  if (as_given) return self;
  if (std::none_of(options.begin(), options.end(), IsPath)) {
    return failure(as_given.error(), Error("not a path"));
  }

  for (const std::string& option : options) {
    // Options that aren't paths are kept too, with an empty path, so that the texts stay in the
    // order `take` expects.
    Source& source = self->sources_.emplace_back(Source{option, {}});
    if (IsPath(option)) source.path = TRY(Paths().ResolveSafe(option));
  }
  const Status from_files = RunBlocking([&]() -> Status {
    // Stamped before reading: a file that changes in between leaves an old stamp, and the next
    // look reads it again. The other way round that change would be missed.
    self->stamp_ = self->Stamp();
    return self->take_(TRY(self->Read()));
  });
  if (!from_files) return failure(as_given.error(), from_files.error());
  self->next_look_ = After(kLookInterval);
  return self;
}

void PemSources::Refresh() {
  {
    const std::lock_guard lock(mutex_);
    // Tasks that come while another one looks return here and go on with the last good value.
    if (Now() < next_look_) return;
    next_look_ = kNoDeadline;  // so that one task looks at a time
  }
  RunBlocking([this] {
    const std::string stamp = Stamp();
    // The new stamp is kept even if the texts are then refused, so bad files are tried and logged
    // once for each change, not every second.
    if (std::exchange(stamp_, stamp) == stamp) return;
    const Status taken = [this]() -> Status { return take_(TRY(Read())); }();
    if (!taken) log::Warnln("[TLS] changed key files are not used: {}", taken.error());
  });
  const std::lock_guard lock(mutex_);
  // Counted from the end of the look, which also ends the kNoDeadline set above.
  next_look_ = After(kLookInterval);
}

std::string PemSources::Stamp() const {
  std::string stamp;
  for (const Source& source : sources_) {
    std::error_code missing;
    const std::filesystem::path path = platform::PathOfText(source.path);
    // The error code keeps a missing file from throwing. It yields fixed values instead, so a
    // file's removal and its return each change the stamp.
    const auto written = std::filesystem::last_write_time(path, missing);
    stamp += fmt::format("{} {};", written.time_since_epoch().count(),
                         std::filesystem::file_size(path, missing));
  }
  return stamp;
}

Result<std::vector<std::string>> PemSources::Read() const {
  std::vector<std::string> texts;
  for (const Source& source : sources_) {
    texts.push_back(source.text);
    if (!source.path.empty())
      texts.back() = TRY(platform::ReadFile(platform::PathOfText(source.path), kMaxFileSize));
  }
  return texts;
}

}  // namespace kestrune::ca
