// What a TUIC server sends our client, in the version that the first byte's low bit picks: what
// comes back on the stream of a TCP connection, and the datagrams that carry the packets of a UDP
// association, whole or in fragments, under the id that the client chose for it, which each gets
// in place of its own once the client's first packet has told it. The input after the first byte
// is the stream after a 16-bit length, and then the datagrams, each after one.
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/tuic/v4/client.h"
#include "core/Corvane/transport/tuic/v5/client.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/quic/fake_connection.h"

namespace kestrune::test {
namespace {

using namespace tuic;

ClientPtr NewClient(bool version4, const std::shared_ptr<FakeQuicConnection>& connection) {
  const DialFunc dial = [connection](const Context&) -> Result<quic::ConnectionPtr> {
    return connection;
  };
  if (version4) {
    v4::ClientOption option{.udp_relay_mode = UdpRelayMode::kNative};
    option.token.fill(4);
    return v4::NewClient(option, true, dial);
  }
  v5::ClientOption option{.password = "pass", .udp_relay_mode = UdpRelayMode::kNative};
  option.uuid.bytes.fill(1);
  return v5::NewClient(option, true, dial);
}

void Fuzz(const FuzzInput& in) {
  const bool version4 = (in.choice & 1) != 0;
  const auto connection = std::make_shared<FakeQuicConnection>();
  connection->SetKeyingMaterial(Bytes(32, 5));
  ByteReader reader(in.bytes);
  const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.remaining());
  connection->Answer(std::make_shared<ScriptedQuicStream>(0, reader.Take(length).value()));

  const ClientPtr client = NewClient(version4, connection);
  const Context ctx = Context().WithTimeout(std::chrono::seconds(5));
  const Metadata metadata{.dst_ip = IpAddr::V4(192, 0, 2, 1), .dst_port = 80};
  if (const Result<StreamPtr> stream = client->DialContext(ctx, metadata)) {
    Drain(*stream);
    (*stream)->Close();
  }
  if (const Result<PacketStreamPtr> packets = client->ListenPacket(ctx, metadata)) {
    (void)(*packets)->WriteTo(AsBytes("ping"), AddrPort{IpAddr::V4(192, 0, 2, 1), 53});
    const std::vector<Bytes> sent = connection->Datagrams();
    const size_t id_size = version4 ? 4 : 2;
    if (!sent.empty() && sent.back().size() >= 2 + id_size) {
      const ByteView id = ByteView(sent.back()).subspan(2, id_size);
      while (const Result<ByteView> datagram = reader.Prefixed(2)) {
        Bytes given = ToBytes(*datagram);
        if (given.size() >= 2 + id_size) std::copy(id.begin(), id.end(), given.begin() + 2);
        connection->Arrive(given);
      }
    }
    // The datagrams that came are read on the connection's own task.
    do {
      (*packets)->SetReadDeadline(After(std::chrono::milliseconds(2)));
    } while ((*packets)->ReadPacket());
    (*packets)->Close();
  }
  client->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  Fuzz(FuzzInput(data, size));
  return 0;
}

}  // namespace kestrune::test
