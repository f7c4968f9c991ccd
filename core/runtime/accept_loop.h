// The loops that every server runs on its sockets. Each returns once its socket is closed. After
// any other failure, such as having no descriptors left, it pauses and tries again.
#pragma once

#include <functional>

#include "core/runtime/stream.h"

namespace kestrune {

// Each connection is served by a task of its own, on the next loop in turn. Those tasks share the
// function and may outlive the call, so it must own what it touches.
void AcceptLoop(StreamListener& listener, std::function<void(StreamPtr)> serve);

// `handle` runs on the caller's task, and holds up the socket while it does.
void ReceiveLoop(PacketStream& socket, const std::function<void(Packet)>& handle);

}  // namespace kestrune
