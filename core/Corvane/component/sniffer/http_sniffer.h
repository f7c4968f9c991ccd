// Reads the Host field of a plain HTTP/1 request.
#pragma once

#include "core/Corvane/component/sniffer/base_sniffer.h"

namespace kestrune::sniffer {

// In lower case and without the port. Only whole lines of the head count; an address is a failure.
Result<std::string> SniffHTTP(std::string_view request);

class HTTPSniffer final : public BaseSniffer<Sniffer> {
 public:
  explicit HTTPSniffer(IntRanges<uint16_t> ports)
      : BaseSniffer("http1", NetWork::kTcp, std::move(ports), 80) {}

  Result<std::string> SniffData(ByteView bytes) const override { return SniffHTTP(AsText(bytes)); }
};

}  // namespace kestrune::sniffer
