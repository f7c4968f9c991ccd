// The "gvisor" stack: the engine's own TCP/IP stack in user space terminates every connection,
// datagram and ping that comes out of the adapter. "mixed" uses it for all but TCP.
#pragma once

#include "core/Corvane/listener/tun/stack.h"
#include "core/wire/ipstack/stack.h"

namespace kestrune::tun {

Result<std::unique_ptr<Stack>> NewUserStack(StackOptions options);

// The user stack over a device of packets, handing what it terminates to the handler.
Result<ipstack::StackPtr> StartUserStack(ipstack::PacketDevicePtr device,
                                         const StackOptions& options);

// Completes, in place, a transport checksum that the system left to the device.
void FinishOffloadedChecksum(ByteView offload_header, MutableBytes packet);

}  // namespace kestrune::tun
