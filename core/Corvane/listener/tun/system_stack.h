// The "system" stack: TCP goes to the kernel's own stack, by turning each connection's packets
// towards a listener on the adapter's address and the listener's answers back, so that the kernel
// does the TCP and the engine only accepts. UDP and pings are read off the packets here, or, when
// `mixed`, handed to the user-space stack.
#pragma once

#include "core/Corvane/listener/tun/stack.h"

namespace kestrune::tun {

Result<std::unique_ptr<Stack>> NewSystemStack(StackOptions options, bool mixed);

}  // namespace kestrune::tun
