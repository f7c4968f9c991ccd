#include "base/result.h"

namespace kestrune::internal {

Failure FormatFailure(fmt::string_view format, fmt::format_args args, const Error* cause) {
  std::string text = fmt::vformat(format, args);
  return Failure(cause != nullptr ? Error(std::move(text), *cause) : Error(std::move(text)));
}

}  // namespace kestrune::internal
