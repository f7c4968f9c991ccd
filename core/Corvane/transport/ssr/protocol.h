// The protocols that a ShadowsocksR connection runs above its cipher: they authenticate and pad
// the payload of streams and of datagrams.
#pragma once

#include "core/runtime/stream.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::ssr {

// One proxy's settings, shared by all its connections.
struct ProtocolBase {
  crypto::Secret key;
  int overhead = 0;  // what the obfuscation and the protocol add to each piece
  std::string param;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // `iv` is the one that the cipher beneath sends first; empty without a cipher.
  virtual StreamPtr StreamConn(StreamPtr conn, ByteView iv) const = 0;
  // Over the cipher's datagrams.
  virtual PacketStreamPtr PacketConn(PacketStreamPtr conn) const = 0;
};
using ProtocolPtr = std::shared_ptr<const Protocol>;

// By its exact name. `base.overhead` is the obfuscation's, to which the protocol adds its own.
Result<ProtocolPtr> PickProtocol(std::string_view name, ProtocolBase base);

}  // namespace kestrune::ssr
