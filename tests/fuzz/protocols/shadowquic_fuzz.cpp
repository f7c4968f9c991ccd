// What a ShadowQUIC peer can send on its streams: the address controls of a UDP association, and
// the frames of the bandwidth negotiation; and what it sends for UDP on a connection whose
// associations are ours: datagrams and packet streams under ids that the control streams of our
// associations bind, before or after they come.
#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/Corvane/transport/shadowquic/state.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/quic/fake_connection.h"

namespace kestrune::test {
namespace {

// Steps, each a kind and a 16-bit length before its bytes: a datagram, a packet stream, or the
// control stream of an association of ours, in the mode that the kind's third bit picks, which
// sends a datagram of its own before it reads what it was given.
void Udp(const FuzzInput& in) {
  const auto connection = std::make_shared<FakeQuicConnection>();
  std::vector<std::pair<shadowquic::UdpMode, ByteView>> controls;
  quic::StreamId next_stream = 0;
  for (ByteReader reader(in.bytes); !reader.empty();) {
    const uint8_t kind = reader.U8().value();
    const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.remaining());
    const ByteView bytes = reader.Take(length).value();
    switch (kind % 3) {
      case 0:
        connection->Arrive(bytes);
        break;
      case 1:
        connection->ArriveUni(std::make_shared<ScriptedQuicStream>(next_stream += 4, bytes));
        break;
      default:
        controls.emplace_back(
            kind & 4 ? shadowquic::UdpMode::kStream : shadowquic::UdpMode::kDatagram, bytes);
    }
  }
  const shadowquic::ConnStatePtr state = shadowquic::ConnState::New(connection);
  for (const auto& [mode, bytes] : controls) {
    const auto association = shadowquic::Association::New(
        state, std::make_shared<ScriptedQuicStream>(next_stream += 4, bytes), mode);
    (void)association->WriteTo(AsBytes("ping"), AddrPort{IpAddr::V4(192, 0, 2, 1), 53});
    // Its control stream's end closes it, once what came before is read.
    Drain(association);
  }
  connection->CloseWithError(0, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in(data, size);
  if (in.choice & 2) {
    Udp(in);
  } else if (in.choice & 1) {
    while (shadowquic::ReadBrutalNegotiationFrame(*in.wire)) continue;
  } else {
    while (const Result<shadowquic::UDPControl> control = shadowquic::ReadUDPControl(*in.wire)) {
      (void)shadowquic::AddrToNetAddr(control->address);
    }
  }
  return 0;
}

}  // namespace kestrune::test
