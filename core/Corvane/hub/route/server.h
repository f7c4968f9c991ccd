// The local HTTP control interface, for dashboards and scripts: on TCP, TLS, a unix socket and a
// named pipe. The last two ask for no secret.
#pragma once

#include "core/Corvane/config/raw_config.h"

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

}  // namespace kestrune::route
