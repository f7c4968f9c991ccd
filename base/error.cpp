#include "base/error.h"

#include <cctype>
#include <optional>
#include <utility>

namespace kestrune {
namespace {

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

}  // namespace

struct Error::Details {
  std::optional<ErrorCode> code;
  std::string text;
  std::optional<Error> cause;
};

Error::Error(ErrorCode code) : Error(code, std::string(code.text)) {}

Error::Error(std::string text)
    : details_(std::make_shared<Details>(Details{.text = std::move(text)})) {}

Error::Error(ErrorCode code, std::string text)
    : details_(std::make_shared<Details>(Details{.code = code, .text = std::move(text)})) {}

Error::Error(std::string text, Error cause)
    : details_(
          std::make_shared<Details>(Details{.text = std::move(text), .cause = std::move(cause)})) {}

Error Error::FromSystem(std::error_code code) {
  for (const auto& [condition, known] : kSystemCodes) {
    if (code == condition) return known;
  }
  std::string text = code.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

const std::string& Error::text() const { return details_->text; }

const Error* Error::cause() const { return details_->cause ? &*details_->cause : nullptr; }

bool Error::Is(ErrorCode code) const {
  for (const Error* error = this; error != nullptr; error = error->cause()) {
    if (error->details_->code == code) return true;
  }
  return false;
}

bool Error::IsTimeout() const {
  return Is(kErrTimeout) || Is(kErrDeadlineExceeded) || Is(kErrConnectionTimedOut);
}

Error Error::Wrap(std::string_view context) const {
  return Error(fmt::format("{}: {}", context, text()), *this);
}

}  // namespace kestrune
