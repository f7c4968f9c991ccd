#include "platform/windows_text/pipe_names.h"

#include "base/text.h"
#include "platform/named_pipe.h"

namespace kestrune::platform {

Result<std::string> FullPipeName(std::string_view name) {
  constexpr size_t kLongestName = 256;
  name = TrimPrefix(name, kPipePrefix);
  if (name.empty() || Contains(name, '\\') || Contains(name, '\0') ||
      kPipePrefix.size() + name.size() > kLongestName) {
    return Fail("{} cannot name a pipe", Quote(name));
  }
  return std::string(kPipePrefix) + std::string(name);
}

}  // namespace kestrune::platform
