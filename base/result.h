// How failures travel: a function that can fail gives a Result, and TRY hands a failure on.
//
//   Result<Header> ReadHeader(Stream& stream) {
//     const uint8_t version = TRY(ReadByte(stream));
//     if (version != 5) return Fail("unsupported version: {}", version);
//     TRY(Skip(stream, 2), "read header");  // fails with "read header: <cause>"
//     ...
#pragma once

#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace kestrune {

template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
};

// The result of something that gives no value. `return {};` is success.
using Status = Result<void>;

// Converts to a failed Result of any type.
using Failure = tl::unexpected<Error>;

inline Failure Fail(Error error) { return Failure(std::move(error)); }
inline Failure Fail(ErrorCode code) { return Failure(Error(code)); }

namespace internal {
Failure FormatFailure(fmt::string_view format, fmt::format_args args, const Error* cause);

inline const Error* AsCause(const Error& error) { return &error; }
template <typename T>
const Error* AsCause(const T&) {
  return nullptr;
}

inline Failure Propagate(const Error& error) { return Failure(error); }
inline Failure Propagate(const Error& error, std::string_view context) {
  return Failure(error.Wrap(context));
}

template <typename T>
T TakeValue(Result<T>&& result) {
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
}  // namespace internal

// A failure with a formatted text. An Error among the arguments becomes its cause.
template <typename... Args>
Failure Fail(fmt::format_string<const Args&...> format, const Args&... args) {
  const Error* cause = nullptr;
  ((cause = cause != nullptr ? cause : internal::AsCause(args)), ...);
  return internal::FormatFailure(format, fmt::make_format_args(args...), cause);
}

}  // namespace kestrune

// The value of a Result, or else a return from the enclosing function with its error, behind an
// optional context text. Use it as a statement, an initialiser or the right side of an assignment;
// inside a braced initialiser list GCC does not destroy the elements built before it.
#define TRY(result, ...)                                                                     \
  __extension__({                                                                            \
    auto try_result = (result);                                                              \
    if (!try_result) [[unlikely]]                                                            \
      return ::kestrune::internal::Propagate(try_result.error() __VA_OPT__(, ) __VA_ARGS__); \
    ::kestrune::internal::TakeValue(std::move(try_result));                                  \
  })
