// The local HTTP control interface, for dashboards and scripts: on TCP, TLS, a unix socket and a
// named pipe. The last two ask for no secret.
#pragma once

#include "core/Corvane/config/raw_config.h"
#include "core/Corvane/listener/listener.h"

namespace kestrune::route {

struct Config {
  // An empty address leaves that listener off. An empty dashboard folder keeps the one before.
  config::Controller controller;
  config::TLS tls;
  bool is_debug = false;
};

// Closes the running listeners, with their connections, and opens those that are asked for. One
// that fails is logged and leaves the others alone. It does not wait for requests that are under
// way. Any task may call; calls take turns. Gives whether all of them opened.
bool ReCreateServer(const Config& config);

// Hears of each configuration that PUT /configs puts in place, once the rest of it runs: the
// settings of its listeners, and its named listeners, which are for whoever starts the listeners to
// bring in line. It is called under the executor's lock, which it must not take.
using ReplacedHook = std::function<void(const config::Inbound& inbound,
                                        const listener::InboundListenerMap& listeners)>;
void SetReplacedHook(ReplacedHook hook);

// Hears, in the same way, of what each PATCH /configs says of who may use the local ports and the
// servers of the general section, in the keys of the configuration file.
using PatchedHook = std::function<void(const Value& access)>;
void SetPatchedHook(PatchedHook hook);

}  // namespace kestrune::route
