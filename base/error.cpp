/*
 * Builds errors whose contents sit in one shared block, so a copy shares the block and its whole
 * chain of causes. A system error is matched against the table of known codes, then the table of
 * fixed words, and only then takes the library's own message. Wrapping puts a new error around the
 * old one, and a search for a code walks from the outermost error inwards.
 */
#include "base/error.h"

#include <cctype>
#include <optional>
#include <utility>

namespace kestrune {
namespace {

// A match here yields an error that Is can recognise. A match in the table after it yields text
// alone.
constexpr std::pair<std::errc, ErrorCode> kSystemCodes[] = {
    {std::errc::no_such_file_or_directory, kErrNotExist},
    {std::errc::file_exists, kErrExist},
    {std::errc::permission_denied, kErrPermission},
    {std::errc::no_space_on_device, kErrNoSpace},
    {std::errc::too_many_files_open, kErrTooManyFiles},
    {std::errc::not_enough_memory, kErrOutOfMemory},
    {std::errc::broken_pipe, kErrBrokenPipe},
    {std::errc::connection_refused, kErrConnectionRefused},
    {std::errc::connection_reset, kErrConnectionReset},
    {std::errc::timed_out, kErrConnectionTimedOut},
    {std::errc::address_in_use, kErrAddressInUse},
    {std::errc::address_not_available, kErrAddressNotAvailable},
    {std::errc::network_unreachable, kErrNetworkUnreachable},
    {std::errc::host_unreachable, kErrHostUnreachable},
    {std::errc::message_size, kErrMessageTooLong},
};

// The words of the others that a socket or a file may fail with, as one system has them, where the
// C library of another has none ("unknown error").
constexpr std::pair<std::errc, std::string_view> kSystemTexts[] = {
    {std::errc::invalid_argument, "invalid argument"},
    {std::errc::operation_not_supported, "operation not supported"},
    {std::errc::not_supported, "operation not supported"},
    {std::errc::operation_would_block, "resource temporarily unavailable"},
    {std::errc::operation_in_progress, "operation now in progress"},
    {std::errc::connection_already_in_progress, "operation already in progress"},
    {std::errc::address_family_not_supported, "address family not supported by protocol"},
    {std::errc::network_down, "network is down"},
    {std::errc::network_reset, "network dropped connection on reset"},
    {std::errc::connection_aborted, "software caused connection abort"},
    {std::errc::no_buffer_space, "no buffer space available"},
    {std::errc::already_connected, "transport endpoint is already connected"},
    {std::errc::not_connected, "transport endpoint is not connected"},
    {std::errc::device_or_resource_busy, "device or resource busy"},
    {std::errc::directory_not_empty, "directory not empty"},
    {std::errc::filename_too_long, "file name too long"},
    {std::errc::not_a_directory, "not a directory"},
    {std::errc::interrupted, "interrupted system call"},
};

}  // namespace

// Defined outside the class because the optional cause holds an Error by value, which needs Error
// to be complete.
struct Error::Details {
  std::optional<ErrorCode> code;
  std::string text;
  std::optional<Error> cause;
};

Error::Error(ErrorCode code) : Error(code, std::string(code.text)) {}

// Leaves the code unset, so Is doesn't match this error even where the text equals a code's:
// Error(std::string("EOF")).Is(kErrEof) is false.
Error::Error(std::string text)
    : details_(std::make_shared<Details>(Details{.text = std::move(text)})) {}

Error::Error(ErrorCode code, std::string text)
    : details_(std::make_shared<Details>(Details{.code = code, .text = std::move(text)})) {}

// The new error has no code of its own, so Is can succeed only through the cause.
Error::Error(std::string text, Error cause)
    : details_(
          std::make_shared<Details>(Details{.text = std::move(text), .cause = std::move(cause)})) {}

Error Error::FromSystem(std::error_code code) {
  for (const auto& [condition, known] : kSystemCodes) {
    // Comparing with a std::errc goes through the error category, which can map a platform's own
    // number to the portable condition. Comparing raw values would lose that.
    if (code == condition) return known;
  }
  for (const auto& [condition, words] : kSystemTexts) {
    if (code == condition) return Error(std::string(words));
  }
  std::string text = code.message();
  // Lower case suits a text that Wrap may put after a context and a colon. The cast to unsigned
  // char is needed because std::tower's narrow counterpart, std::tolower, is undefined for
  // negative values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

const std::string& Error::text() const { return details_->text; }

// The pointer leads into the shared block, so it is good only while some Error still holds that
// block. It is null at the end of the chain.
const Error* Error::cause() const { return details_->cause ? &*details_->cause : nullptr; }

bool Error::Is(ErrorCode code) const {
  for (const Error* error = this; error != nullptr; error = error->cause()) {
    // An unset code equals no ErrorCode, so errors made of text alone are passed over.
    if (error->details_->code == code) return true;
  }
  return false;
}

bool Error::IsTimeout() const {
  return Is(kErrTimeout) || Is(kErrDeadlineExceeded) || Is(kErrConnectionTimedOut);
}

Error Error::Wrap(std::string_view context) const {
  // The text is composed in full here, while the copy of this error keeps its code findable:
  // kErrEof wrapped in "read header" reads "read header: EOF" and still answers to Is(kErrEof).
  return Error(fmt::format("{}: {}", context, text()), *this);
}

}  // namespace kestrune
