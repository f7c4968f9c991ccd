// The general settings as the engine's components hold them. Each component publishes its own, so
// any task may call these, and a reader may see a change half done.
#pragma once

#include "core/Corvane/config/general.h"

namespace kestrune::executor {

// What is running just now.
config::General GetGeneral();

// Everything but the listeners' settings, the log level, sniffing and the geo updater's.
void UpdateGeneral(const config::General& general);

// Who may use the local ports, and then the ports themselves. Only what changed is restarted, and
// all of that is closed before any opens, so that a port can pass from one to another. The two
// servers that are set by a link are left out, since the running view does not give their links
// back. Gives the failure of the first local proxy port, HTTP, SOCKS or mixed, that did not open;
// every failure is logged.
Status UpdateInbound(const config::Inbound& inbound);

// UpdateInbound but for the TUN device, which it leaves as it is.
Status UpdatePorts(const config::Inbound& inbound);

// Who may use the local ports, from where and with no login: what the ports check of each
// connection, and where they are to bind at their next start.
void UpdateAccess(const config::Inbound& inbound);

// The first half of UpdateInbound, for a caller that opens other listeners before the rest: the
// access settings, and the closing of the ports that change.
void CloseChangingInbound(const config::Inbound& inbound);

}  // namespace kestrune::executor
