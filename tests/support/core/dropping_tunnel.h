// A tunnel for tests that need one but send it nothing they look at: it closes every connection and
// drops every packet.
#pragma once

#include "core/Corvane/tunnel/tunnel.h"

namespace kestrune::test {

class DroppingTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

}  // namespace kestrune::test
