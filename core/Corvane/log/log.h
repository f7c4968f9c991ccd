// The engine's one logger:  log::Warnln("[TCP] dial {} error: {}", address, error);
//
// An entry goes to the standard output if the current level lets it, and to every subscription that
// wants it (subscription.h). One that nobody wants is not even formatted. Logging never puts the
// task to sleep, so it is allowed under any lock, in destructors and on any thread.
#pragma once

#include <fmt/format.h>

#include "core/Corvane/log/level.h"

namespace kestrune::log {

LogLevel Level();
void SetLevel(LogLevel level);

// Whether anybody would see such an entry. For callers whose arguments are costly to make.
bool Enabled(LogLevel level);

namespace internal {
void Publish(LogLevel level, fmt::string_view format, fmt::format_args args);
[[noreturn]] void Die(fmt::string_view format, fmt::format_args args);
}  // namespace internal

template <typename... Args>
void Debugln(fmt::format_string<const Args&...> format, const Args&... args) {
  internal::Publish(LogLevel::kDebug, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Infoln(fmt::format_string<const Args&...> format, const Args&... args) {
  internal::Publish(LogLevel::kInfo, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Warnln(fmt::format_string<const Args&...> format, const Args&... args) {
  internal::Publish(LogLevel::kWarning, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Errorln(fmt::format_string<const Args&...> format, const Args&... args) {
  internal::Publish(LogLevel::kError, format, fmt::make_format_args(args...));
}

// Prints, whatever the level, and ends the process with status 1.
template <typename... Args>
[[noreturn]] void Fatalln(fmt::format_string<const Args&...> format, const Args&... args) {
  internal::Die(format, fmt::make_format_args(args...));
}

}  // namespace kestrune::log
