// A flow of datagrams from one socket of ours through a SOCKS relay, such as the core's mixed port
// offers. A test target that uses this lists socks5 among its DEPS.
#pragma once

#include "core/Corvane/transport/socks5/addr.h"
#include "core/Corvane/transport/socks5/handshake.h"
#include "core/runtime/socket.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {

struct Flow {
  explicit Flow(uint16_t port)
      : control(Must(ConnectTcp({}, Loopback(port)))),
        relay(Must(socks5::ClientHandshake(*control, Loopback(), socks5::Command::kUdpAssociate,
                                           nullptr))) {}

  // Sends `size` bytes in one datagram to a UDP echo server, and checks what comes back.
  Status Echoes(const AddrPort& echo, Duration patience = kPatience, size_t size = 100) const {
    const Buffer sent = TRY(socks5::EncodeUDPPacket(echo, PatternBytes(size)));
    TRY(socket->WriteTo(sent.view(), relay));
    socket->SetReadDeadline(After(patience));
    const Packet reply = TRY(socket->ReadPacket());
    if (AsText(reply.data.view()) != AsText(sent.view())) return Fail("another datagram came back");
    return {};
  }

  const StreamPtr control;
  const NetAddr relay;
  const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
};

}  // namespace kestrune::test
