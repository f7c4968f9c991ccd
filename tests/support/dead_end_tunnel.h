#pragma once

#include "core/Corvane/constant/tunnel.h"

namespace kestrune::test {

// Ends every connection that it is handed and drops every datagram: for a listener under test
// whose traffic goes nowhere.
class DeadEndTunnel : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

}  // namespace kestrune::test
