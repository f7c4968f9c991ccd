#include "core/Corvane/log/log.h"

#include <atomic>
#include <cstdio>

#include "base/text.h"
#include "base/time_text.h"
#include "core/Corvane/log/subscription.h"
#include "platform/this_process.h"

namespace kestrune::log {
namespace {

constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error", "silent"};
constexpr size_t kSubscriptionDepth = 4096;

constinit std::atomic<LogLevel> current_level = LogLevel::kInfo;
// The lowest level that any subscription names.
constinit std::atomic<LogLevel> subscribed_level = LogLevel::kSilent;

struct Subscribers {
  void UpdateLevel() const {
    LogLevel lowest = LogLevel::kSilent;
    for (const Subscription* one : list) lowest = std::min(lowest, one->lowest().value_or(lowest));
    subscribed_level = lowest;
  }

  std::mutex mutex;
  std::vector<Subscription*> list;
  // Read without the lock, so that an entry that nobody follows takes no lock.
  std::atomic<size_t> count = 0;
};

Subscribers& TheSubscribers() {
  static auto* const subscribers = new Subscribers();
  return *subscribers;
}

// A text in place, cut at its room.
template <size_t N>
struct ShortText {
  std::array<char, N> chars{};
  size_t size = 0;

  void Set(std::string_view text) {
    size = std::min(text.size(), N);
    std::copy_n(text.data(), size, chars.data());
  }
  std::string_view view() const { return {chars.data(), size}; }
};

// What a line's time shows of its second, kept by each thread that logs. Of trivial destruction,
// since with MinGW a thread's storage is gone before the destructors of what it holds run.
struct Second {
  std::chrono::sys_seconds start{};
  ShortText<40> local_time;
  ShortText<40> zone;
};
static_assert(std::is_trivially_destructible_v<Second>);

const Second& SecondOf(std::chrono::system_clock::time_point now) {
  thread_local Second kept;
  const auto start = std::chrono::floor<std::chrono::seconds>(now);
  if (kept.local_time.size == 0 || kept.start != start) {
    kept.start = start;
    kept.local_time.Set(FormatLocalTime(now, "%Y-%m-%dT%H:%M:%S"));
    kept.zone.Set(LocalZoneText(now));
  }
  return kept;
}

void Print(std::string_view level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const Second& second = SecondOf(now);
  const Duration part = now - second.start;
  // Quoting keeps a stranger's host name from forging a line or steering the terminal.
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "time=\"{}.{:09}{}\" level={} msg={}\n",
                 second.local_time.view(), part.count(), second.zone.view(), level, Quote(message));
  // One write for each line, which no other thread's line waits for.
  platform::WriteOutput({line.data(), line.size()});
}

}  // namespace

std::string_view ToString(LogLevel level) {
  const auto index = static_cast<size_t>(level);
  return index < std::size(kLevelNames) ? kLevelNames[index] : "unknown";
}

Status UnmarshalText(std::string_view text, LogLevel& level) {
  const auto* found = std::find(std::begin(kLevelNames), std::end(kLevelNames), ToLower(text));
  if (found == std::end(kLevelNames)) return Fail("invalid log-level");
  level = static_cast<LogLevel>(found - kLevelNames);
  return {};
}

LogLevel Level() { return current_level.load(std::memory_order_relaxed); }
void SetLevel(LogLevel level) { current_level = level; }

bool Enabled(LogLevel level) {
  return level >= Level() || level >= subscribed_level.load(std::memory_order_relaxed);
}

void internal::Publish(LogLevel level, fmt::string_view format, fmt::format_args args) {
  if (!Enabled(level)) return;
  const Event event{level, fmt::vformat(format, args)};
  if (Subscribers& subscribers = TheSubscribers(); subscribers.count > 0) {
    const std::lock_guard lock(subscribers.mutex);
    for (Subscription* one : subscribers.list) {
      if (level >= one->lowest().value_or(Level())) one->events().TrySend(event);
    }
  }
  if (level >= Level()) Print(ToString(level), event.payload);
}

void internal::Die(fmt::string_view format, fmt::format_args args) {
  Print("fatal", fmt::vformat(format, args));
  std::_Exit(1);
}

Subscription::Subscription(std::optional<LogLevel> lowest)
    : lowest_(lowest), events_(kSubscriptionDepth) {
  Subscribers& subscribers = TheSubscribers();
  const std::lock_guard lock(subscribers.mutex);
  subscribers.list.push_back(this);
  subscribers.count = subscribers.list.size();
  subscribers.UpdateLevel();
}

Subscription::~Subscription() {
  Subscribers& subscribers = TheSubscribers();
  const std::lock_guard lock(subscribers.mutex);
  std::erase(subscribers.list, this);
  subscribers.count = subscribers.list.size();
  subscribers.UpdateLevel();
}

}  // namespace kestrune::log
