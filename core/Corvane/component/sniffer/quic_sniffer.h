// Reads the server name of a QUIC connection from the first datagrams of its session.
#pragma once

#include "core/Corvane/component/sniffer/base_sniffer.h"

namespace kestrune::sniffer {

class QuicSniffer final : public BaseSniffer<MultiPacketSniffer> {
 public:
  explicit QuicSniffer(IntRanges<uint16_t> ports)
      : BaseSniffer("quic", NetWork::kUdp, std::move(ports), 443) {}

  Result<std::string> SniffData(ByteView) const override { return Fail("unsupported sniffer"); }
  // Its DoSniff waits at most three seconds for the name.
  PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) const override;
};

}  // namespace kestrune::sniffer
