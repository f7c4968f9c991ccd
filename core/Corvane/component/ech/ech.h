// Encrypted Client Hello as the configuration sets it up, for clients and for servers.
#pragma once

#include <functional>
#include <string>

#include "core/runtime/context.h"
#include "core/wire/tls/config.h"

namespace kestrune::ech {

// One without a function is off.
struct Config {
  // Gives the ECHConfigList for a server name: a fixed one, or that of an HTTPS record.
  std::function<Result<Bytes>(const Context&, const std::string& server_name)> get_config_list;

  // Makes the client hide its hello, with or without a fingerprint. Does nothing when off.
  Status ClientHandle(const Context& ctx, tls::ClientConfig& config) const;
};

// Makes the server accept ECH. `key` is PEM text, or the path of a file inside the safe paths,
// which is read again when it changes. An empty text does nothing.
Status LoadECHKey(const std::string& key, tls::ServerConfig& config);

}  // namespace kestrune::ech
