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

Result<std::string> PipeNameForPath(std::string_view path) {
  if (path.starts_with(kPipePrefix)) return FullPipeName(path);
  return FullPipeName(ReplaceAll(path, "\\", "/"));
}

}  // namespace kestrune::platform
