// The disguise that a Shadowsocks proxy may put between its TCP connection and its cipher.
#pragma once

#include <functional>

#include "base/value.h"
#include "core/runtime/stream.h"

namespace kestrune::outbound {

struct Plugin {
  // The context bounds its handshake. Any task may call it.
  std::function<Result<StreamPtr>(const Context&, StreamPtr conn)> wrap;
  // The request then waits for the first data, whatever the stream says.
  bool early = false;

  explicit operator bool() const { return wrap != nullptr; }
  Result<StreamPtr> operator()(const Context& ctx, StreamPtr conn) const { return wrap(ctx, conn); }
};

// From `plugin` and `plugin-opts`, and the proxy's `client-fingerprint`. A name that means nothing
// gives no plugin, while one of a plugin that the engine lacks is a failure.
Result<Plugin> NewPlugin(std::string_view name, const Value& options, uint16_t server_port,
                         const std::string& client_fingerprint);

}  // namespace kestrune::outbound
