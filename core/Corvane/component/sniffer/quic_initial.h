// Puts together the ClientHello that a QUIC client spreads over its Initial packets, whose keys
// anybody can derive (RFC 9001, section 5). For one task at a time.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "core/Corvane/common/ranges.h"

namespace kestrune::sniffer {

class QuicHelloReader {
 public:
  // Looks at the datagram's first packet. Gives the server name once the hello is whole, and
  // nothing while more is needed. After a failure no name is to be had.
  Result<std::optional<std::string>> Read(ByteView datagram);
  // The same for the decrypted payload of a packet.
  Result<std::optional<std::string>> ReadFrames(ByteView payload);

 private:
  Status ReadCryptoFrame(ByteReader& frames);

  Bytes stream_;
  IntRanges<uint64_t> received_;
};

}  // namespace kestrune::sniffer
