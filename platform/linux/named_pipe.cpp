/*
 * Turns a pipe's name, without kPipePrefix, into a percent-encoded entry of the folder in
 * XDG_RUNTIME_DIR, and fails if that is unset or empty.
 */
#include "platform/named_pipe.h"

#include <cstdlib>

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::platform {

Result<std::string> NamedPipePath(std::string_view name) {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || *folder == '\0') return Fail("XDG_RUNTIME_DIR is not set");
  return Join({folder, PercentEncode(TrimPrefix(name, kPipePrefix))}, "/");
}

}  // namespace kestrune::platform
