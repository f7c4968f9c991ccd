// What a Hysteria 2 server shows to those who are not its users: files from a folder, or another
// site, reached through the dispatcher.
#pragma once

#include "core/Corvane/constant/tunnel.h"
#include "core/wire/http3/server.h"

namespace kestrune::listener {

// "file:///folder", "http://host/path" or "https://host/path". Anything else fails. A request's
// body has `body_timeout` to reach the reverse proxy.
Result<http3::Handler> NewMasquerade(std::string_view url, Tunnel* tunnel,
                                     Duration body_timeout = 30s);

}  // namespace kestrune::listener
