// What a Hysteria 2 server shows to those who are not its users: files from a folder, or another
// site, reached through the dispatcher.
#pragma once

#include "core/Corvane/constant/tunnel.h"
#include "core/wire/http3/server.h"

namespace kestrune::listener {

// "file:///folder", "http://host/path" or "https://host/path". Anything else fails. A request's
// body has `timeout` to reach the reverse proxy, and each piece of an answer as long to be taken by
// the visitor.
Result<http3::Handler> NewMasquerade(std::string_view url, Tunnel* tunnel, Duration timeout = 30s);

}  // namespace kestrune::listener
