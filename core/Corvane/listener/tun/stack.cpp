#include "core/Corvane/listener/tun/stack.h"

#include "core/Corvane/listener/tun/system_stack.h"

namespace kestrune::tun {

Result<std::unique_ptr<Stack>> NewStack(std::string_view name, StackOptions options) {
  if (name == "system") return NewSystemStack(std::move(options));
  if (name == "gvisor" || name == "mixed") {
    return Fail("the user-space TCP/IP stack that stack {} needs is not built yet", name);
  }
  return Fail("unknown stack: {}", name);
}

}  // namespace kestrune::tun
