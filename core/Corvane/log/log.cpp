#include "core/Corvane/log/log.h"

#include <atomic>
#include <cstdio>

#include "base/text.h"
#include "base/time_text.h"
#include "core/Corvane/log/subscription.h"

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
};

Subscribers& TheSubscribers() {
  static auto* const subscribers = new Subscribers();
  return *subscribers;
}

void Print(std::string_view level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const Duration part = now - std::chrono::floor<std::chrono::seconds>(now);
  // Quoting keeps a stranger's host name from forging a line or steering the terminal.
  const std::string line = fmt::format("time=\"{}.{:09}{}\" level={} msg={}\n",
                                       FormatLocalTime(now, "%Y-%m-%dT%H:%M:%S"), part.count(),
                                       LocalZoneText(now), level, Quote(message));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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
  {
    Subscribers& subscribers = TheSubscribers();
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
  subscribers.UpdateLevel();
}

Subscription::~Subscription() {
  Subscribers& subscribers = TheSubscribers();
  const std::lock_guard lock(subscribers.mutex);
  std::erase(subscribers.list, this);
  subscribers.UpdateLevel();
}

}  // namespace kestrune::log
