// Both ends of a TLS handshake, joined in memory.
#pragma once

#include "core/wire/tls/client.h"
#include "core/wire/tls/server.h"

namespace kestrune::test {

struct Handshakes {
  Result<tls::ConnPtr> client = Fail("not run");
  Result<tls::ConnPtr> server = Fail("not run");
};

// Over a pipe that holds a megabyte, or over the given ends. An end that fails is closed.
Handshakes Shake(const tls::ClientConfig& client, const tls::ServerConfig& server);
Handshakes Shake(const tls::ClientConfig& client, const tls::ServerConfig& server,
                 const StreamPtr& client_end, const StreamPtr& server_end);

// A fresh key for Encrypted Client Hello, and the ECHConfigList that a client needs for it.
struct TestEchKey {
  explicit TestEchKey(std::string_view public_name = "public.example.com");

  tls::EchKey key;
  Bytes config_list;
  std::string pem;  // for an `ech-key` option
};

}  // namespace kestrune::test
