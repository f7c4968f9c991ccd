/*
 * Picks the stack by exact name; any other name is an error, with no fallback.
 */
#include "core/Corvane/listener/tun/stack.h"

#include "core/Corvane/listener/tun/system_stack.h"
#include "core/Corvane/listener/tun/user_stack.h"

namespace kestrune::tun {

Result<std::unique_ptr<Stack>> NewStack(std::string_view name, StackOptions options) {
  if (name == "system") return NewSystemStack(std::move(options), false);
  // The flag keeps TCP on the system stack and hands the rest to a user stack.
  if (name == "mixed") return NewSystemStack(std::move(options), true);
  if (name == "gvisor") return NewUserStack(std::move(options));
  return Fail("unknown stack: {}", name);
}

}  // namespace kestrune::tun
