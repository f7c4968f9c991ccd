// The engine's TCP keep-alive settings, for sockets that are opened afterwards. Any task may call.
#pragma once

#include "base/clock.h"
#include "platform/socket_options.h"

namespace kestrune::keepalive {

// 0 leaves the default of 15 s.
void SetKeepAliveIdle(Duration idle);
void SetKeepAliveInterval(Duration interval);
void SetDisableKeepAlive(bool disable);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();

// For SocketOptions::keep_alive.
std::optional<platform::KeepAlive> Current();

}  // namespace kestrune::keepalive
