// The hidden connection of a TLS mirror, at either end: its bytes travel as hidden records between
// the records of a genuine TLS session with a real server. Dial makes the client's, over a stream
// already connected to the carrier's server; ServeConnReady makes the server's, for a client that
// has shown itself by its first hidden record. Anybody else talks to the real server as it is.
#pragma once

#include <functional>

#include "core/Corvane/component/ech/ech.h"
#include "core/Corvane/transport/tlsmirror/config.h"
#include "core/runtime/stream.h"

namespace kestrune::tlsmirror {

using EnrollmentDialer = std::function<Result<StreamPtr>(const Context&, std::string_view network,
                                                         std::string_view address)>;

struct ClientConfig {
  Config config;
  std::string server_name;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::vector<std::string> alpn;
  std::string fingerprint;  // a certificate pin
  std::string certificate;
  std::string private_key;
  std::string client_fingerprint;    // the browser whose hello to send
  std::string forward_address_hint;  // the server name when `server_name` is empty
  ech::Config ech;
  EnrollmentDialer enrollment_dialer;
};

// The context bounds the carrier's handshake and the wait for the script's ready step; the
// connection outlives it. The stream belongs to the result; after the failures that follow the
// relay's start it is closed already.
Result<StreamPtr> Dial(const Context& ctx, StreamPtr stream, const ClientConfig& config);

// Relays `client` to `target` until the first hidden record of a client of ours arrives, and then
// gives that client's connection. For any other client it returns only when a context ends. The
// caller closes `target` on failure.
Result<StreamPtr> ServeConnReady(const Context& ctx, StreamPtr client, StreamPtr target,
                                 const Config& config);

}  // namespace kestrune::tlsmirror
