// The disguise that a Shadowsocks proxy may put between its TCP connection and its cipher.
#pragma once

#include <functional>

#include "base/value.h"
#include "core/runtime/stream.h"

namespace kestrune::outbound {

// The context bounds its handshake. Any task may call it.
using Plugin = std::function<Result<StreamPtr>(const Context&, StreamPtr conn)>;

// From `plugin` and `plugin-opts`. kcptun, which replaces the TCP connection, is the adapter's own.
// A name that means nothing gives no plugin, while one of a plugin that the engine lacks is a
// failure.
Result<Plugin> NewPlugin(std::string_view name, const Value& options, uint16_t server_port);

}  // namespace kestrune::outbound
