// A failure as a value: a text for people, a code for programs, and the failure that caused it.
// Errors are immutable and cheap to copy, so any thread may share one.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune {

// A kind of failure that callers tell apart. Codes with the same text are the same code. A package
// declares its own beside the functions that give them:
//
//   inline constexpr ErrorCode kErrIPNotFound{"couldn't find ip"};
struct ErrorCode {
  std::string_view text;
  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;
};

inline constexpr ErrorCode kErrEof{"EOF"};
inline constexpr ErrorCode kErrUnexpectedEof{"unexpected EOF"};
inline constexpr ErrorCode kErrShortBuffer{"short buffer"};
inline constexpr ErrorCode kErrClosed{"use of closed network connection"};
inline constexpr ErrorCode kErrTimeout{"i/o timeout"};
inline constexpr ErrorCode kErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorCode kErrCanceled{"context canceled"};
inline constexpr ErrorCode kErrUnsupported{"unsupported operation"};

// What the operating system reports, in the same words on every platform.
inline constexpr ErrorCode kErrNotExist{"no such file or directory"};
inline constexpr ErrorCode kErrExist{"file exists"};
inline constexpr ErrorCode kErrPermission{"permission denied"};
inline constexpr ErrorCode kErrNoSpace{"no space left on device"};
inline constexpr ErrorCode kErrTooManyFiles{"too many open files"};
inline constexpr ErrorCode kErrOutOfMemory{"cannot allocate memory"};
inline constexpr ErrorCode kErrBrokenPipe{"broken pipe"};
inline constexpr ErrorCode kErrConnectionRefused{"connection refused"};
inline constexpr ErrorCode kErrConnectionReset{"connection reset by peer"};
inline constexpr ErrorCode kErrConnectionTimedOut{"connection timed out"};
inline constexpr ErrorCode kErrAddressInUse{"address already in use"};
inline constexpr ErrorCode kErrAddressNotAvailable{"cannot assign requested address"};
inline constexpr ErrorCode kErrNetworkUnreachable{"network is unreachable"};
inline constexpr ErrorCode kErrHostUnreachable{"no route to host"};
inline constexpr ErrorCode kErrMessageTooLong{"message too long"};

class Error {
 public:
  Error(ErrorCode code);  // implicit: a code stands for an error with the code's own text
  explicit Error(std::string text);
  Error(ErrorCode code, std::string text);
  // `text` is the whole text; it does not get the cause's added.
  Error(std::string text, Error cause);

  static Error FromSystem(std::error_code code);

  const std::string& text() const;
  const Error* cause() const;

  // Whether this error, or any in its chain of causes, has the code.
  bool Is(ErrorCode code) const;
  // Whether time ran out, by a stream's deadline, a context's or the network's.
  bool IsTimeout() const;

  // This error as the cause of one that reads "<context>: <text>".
  Error Wrap(std::string_view context) const;

 private:
  struct Details;
  std::shared_ptr<const Details> details_;
};

// Lets fmt print any type that has a `ToString()`.
template <typename T>
concept HasToString = requires(const T& value) {
  { value.ToString() } -> std::convertible_to<std::string_view>;
};

}  // namespace kestrune

template <>
struct fmt::formatter<kestrune::Error> : fmt::formatter<std::string_view> {
  auto format(const kestrune::Error& error, format_context& out) const {
    return formatter<std::string_view>::format(error.text(), out);
  }
};

template <kestrune::HasToString T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, format_context& out) const {
    return formatter<std::string_view>::format(value.ToString(), out);
  }
};
