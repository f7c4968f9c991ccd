// The obfuscations that a ShadowsocksR connection puts next to the wire, beneath its cipher.
// Datagrams are never obfuscated.
#pragma once

#include "core/runtime/stream.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::ssr {

// One proxy's settings, shared by all its connections.
struct ObfsBase {
  std::string host;
  uint16_t port = 0;
  crypto::Secret key;
  size_t iv_size = 0;
  std::string param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual StreamPtr StreamConn(StreamPtr conn) const = 0;
  // The bytes it adds in front of the first data, which the protocols allow for.
  virtual int Overhead() const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

// By its exact name.
Result<ObfsPtr> PickObfs(std::string_view name, const ObfsBase& base);

}  // namespace kestrune::ssr
