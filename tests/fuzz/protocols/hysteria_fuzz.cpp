// What a peer sends to either version of Hysteria: the first one's hellos, answers and UDP
// messages, and the second one's proxy requests, answers and UDP messages, whose fragments are
// joined as they come.
#include "core/Corvane/transport/hysteria/core/protocol.h"
#include "core/Corvane/transport/hysteria2/protocol.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  BufferedConn conn(in.wire);
  switch (in.choice % 5) {
    case 0:
      if (hysteria2::ReadVarint(conn)) (void)hysteria2::ReadTcpRequest(conn);
      break;
    case 1:
      (void)hysteria2::ReadTcpResponse(conn);
      break;
    case 2: {
      // Datagrams, each led by its length byte.
      hysteria2::Defragger defragger;
      ByteReader reader(in.bytes);
      while (const Result<ByteView> datagram = reader.Prefixed(1)) {
        if (const auto message = hysteria2::UdpMessage::Parse(*datagram)) {
          (void)defragger.Feed(*message);
          (void)hysteria2::Fragment(*message, 100);
        }
      }
      break;
    }
    case 3:
      (void)hysteria::ReadServerHello(*in.wire);
      (void)hysteria::ReadServerResponse(*in.wire);
      break;
    case 4: {
      hysteria::Defragger defragger;
      ByteReader reader(in.bytes);
      while (const Result<ByteView> datagram = reader.Prefixed(1)) {
        if (const auto message = hysteria::UdpMessage::Unpack(*datagram)) {
          (void)defragger.Feed(*message);
          (void)hysteria::FragUdpMessage(40, *message, 1);
        }
      }
      break;
    }
  }
  return 0;
}

}  // namespace kestrune::test
