// Reads the server name of a TLS ClientHello.
#pragma once

#include "core/Corvane/component/sniffer/base_sniffer.h"

namespace kestrune::sniffer {

// From the first record of a stream.
Result<std::string> SniffTLS(ByteView bytes);
// From a handshake message, with its type and length.
Result<std::string> ReadClientHello(ByteView message);

class TLSSniffer final : public BaseSniffer<Sniffer> {
 public:
  explicit TLSSniffer(IntRanges<uint16_t> ports)
      : BaseSniffer("tls", NetWork::kTcp, std::move(ports), 443) {}

  size_t NeedAtLeast(ByteView bytes) const override;
  Result<std::string> SniffData(ByteView bytes) const override { return SniffTLS(bytes); }
};

}  // namespace kestrune::sniffer
