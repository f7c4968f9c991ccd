// An established TLS connection, whichever handshake made it.
//
// CloseWrite sends close_notify and leaves the stream beneath open. Close sends it too, if that
// can be done at once; Abort does not, and aborts the stream beneath. A stream that ends between
// records without it counts as ended, not as broken: too many peers do that, and the protocols
// above frame their own messages.
#pragma once

#include "core/runtime/stream.h"
#include "core/wire/tls/config.h"

namespace kestrune::tls {

class Conn : public Stream {
 public:
  virtual const ConnectionState& state() const = 0;
  // RFC 8446, 7.5 and RFC 5705. An empty context is none.
  virtual Result<crypto::Secret> ExportKeyingMaterial(std::string_view label, ByteView context,
                                                      size_t size) const = 0;

  // The stream beneath, for protocols in which the two ends agree to leave TLS, each direction by
  // itself. After that the direction is used through this stream alone. Nothing is lost: once
  // Read has given the last encrypted byte, `Beneath().Read` gives the first plain one.
  virtual Stream& Beneath() = 0;
  // How many bytes Read can give from a record that it has begun.
  virtual size_t Unread() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// The state of the outermost TLS layer of a connection; an empty one when it has none.
ConnectionState GetTLSConnectionState(StreamBase& stream);

}  // namespace kestrune::tls
