// What a server of the older protocols can send back: ShadowsocksR's TLS disguise and the packets
// of its protocols, as they come or sealed here by the tests' server, and a GOST relay's response
// with the stream or the datagrams behind it.
#include "core/Corvane/transport/gost/relay.h"
#include "core/Corvane/transport/ssr/obfs.h"
#include "core/Corvane/transport/ssr/protocol.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/ssr/server_side.h"

namespace kestrune::test {
namespace {

const crypto::Secret kKey = crypto::ToSecret(Bytes(16, 0x11));
const Bytes kIv(16, 0x22);
const Bytes kAddress = {1, 192, 0, 2, 1, 1, 187};

constexpr size_t kPipeBuffer = 1 << 20;

// Gives the client what the server sends, as much of it as the pipe between them holds, and then
// the stream's end, and has the client read it all; what the client writes on goes into the pipe.
void Deliver(const StreamPtr& server, Bytes sent, const StreamPtr& conn) {
  sent.resize(std::min(sent.size(), kPipeBuffer));
  (void)server->Write(sent);
  (void)server->CloseWrite();
  Drain(conn);
}

// After the tests' server's flight, keyed on the client's id, the records that the input
// describes: each a byte of flags and its body after a length byte, or with 0x04 as many zeros as
// the two bytes after the flags say. With 0x01 its type is a handshake's, and with 0x02 its version
// is another.
void SealedDisguise(const StreamPtr& conn, const StreamPtr& server, ByteView bytes) {
  const auto in = std::make_shared<BufferedConn>(server);
  const Result<Bytes> client_id = SsrTlsClientId(ToBytes(kKey), *in);
  if (!client_id) return;
  Bytes records = SsrTlsServerFlight(ToBytes(kKey), *client_id);
  ByteReader reader(bytes);
  while (!reader.empty() && records.size() < kPipeBuffer) {
    const uint8_t flags = reader.U8().value_or(0);
    const Bytes body = flags & 0x04 ? Bytes(reader.U16().value_or(0))
                                    : ToBytes(reader.Prefixed(1).value_or(ByteView()));
    ByteWriter record;
    record.U8(flags & 0x01 ? 0x16 : 0x17).U16(flags & 0x02 ? 0x0301 : 0x0303).Prefixed(2, body);
    Append(records, record.view());
  }
  Deliver(server, std::move(records), conn);
}

// With 0x80 in the choice the server's flight passes its checks.
void Disguise(const FuzzInput& in) {
  const ssr::ObfsPtr obfs = ssr::PickObfs("tls1.2_ticket_auth", {"a.test", 443, kKey, 16}).value();
  if (in.choice & 0x80) {
    auto [ours, theirs] = Pipe(kPipeBuffer);
    const StreamPtr conn = obfs->StreamConn(ours);
    (void)conn->Write(kAddress);
    return SealedDisguise(conn, theirs, in.bytes);
  }
  const StreamPtr conn = obfs->StreamConn(in.wire);
  (void)conn->Write(kAddress);
  Drain(conn);
}

// The server's packets as the input describes them, each sealed by the tests' server once it has
// read the client's request. A packet is a byte of flags, the size of its padding (two bytes with
// 0x01), what it says of that size (with 0x02) and of its own length (two bytes, with 0x04), and
// its payload after a length byte, or with 0x08 as many zeros as two bytes in its place say. With
// 0x10 its last byte, a MAC or checksum in every protocol, is wrong, and with 0x20 its third, which
// checks the length in two of them.
void SealedPackets(const FuzzInput& in, const ssr::ProtocolPtr& protocol,
                   const SsrServerSettings& settings) {
  auto [ours, theirs] = Pipe(kPipeBuffer);
  const StreamPtr conn = protocol->StreamConn(ours, kIv);
  (void)conn->Write(kAddress);
  const StreamPtr server = SsrServerSide(theirs, kIv, settings).value();
  Bytes request(kAddress.size());
  if (!ReadFull(*server, request)) return;
  Bytes packets;
  ByteReader reader(in.bytes);
  while (!reader.empty() && packets.size() < kPipeBuffer) {
    const uint8_t flags = reader.U8().value_or(0);
    SsrPacketShape shape;
    shape.padding = flags & 0x01 ? reader.U16().value_or(0) : reader.U8().value_or(0);
    if (flags & 0x02) shape.stated_padding = reader.U8().value_or(0);
    if (flags & 0x04) shape.stated_length = reader.U16().value_or(0);
    const Bytes payload = flags & 0x08 ? Bytes(reader.U16().value_or(0))
                                       : ToBytes(reader.Prefixed(1).value_or(ByteView()));
    Bytes packet = SsrServerPacket(*server, payload, shape);
    if (flags & 0x10) packet.back() ^= 1;
    if (flags & 0x20 && packet.size() > 2) packet[2] ^= 1;
    Append(packets, packet);
  }
  Deliver(theirs, std::move(packets), conn);
}

// The client's request comes first: the chained protocols key their reading on it. With 0x80 in
// the choice the server's packets are sealed here.
void Protocol(const FuzzInput& in) {
  constexpr std::string_view kNames[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                         "auth_chain_a", "auth_chain_b"};
  const std::string_view name = kNames[(in.choice >> 2) % std::size(kNames)];
  const int overhead = in.choice & 0x40 ? 5 : 0;
  const ssr::ProtocolPtr protocol = ssr::PickProtocol(name, {kKey, overhead, "1:key"}).value();
  if (in.choice & 0x80) {
    return SealedPackets(in, protocol, {std::string(name), ToBytes(kKey), "1:key", overhead});
  }
  const StreamPtr conn = protocol->StreamConn(in.wire, kIv);
  (void)conn->Write(kAddress);
  Drain(conn);
}

// Hands out the run's one connection, as the way to the relay server.
class OneConnection final : public Dialer {
 public:
  explicit OneConnection(StreamPtr conn) : conn_(std::move(conn)) {}

  Result<StreamPtr> DialContext(const Context&, std::string_view, const NetAddr&) override {
    return std::exchange(conn_, nullptr);
  }
  Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                       const AddrPort&) override {
    return Fail("no datagrams to the relay server");
  }

 private:
  StreamPtr conn_;
};

// With 0x10 in the choice the response opens a UDP association, whose datagrams are read after it.
void Relay(const FuzzInput& in) {
  const DialerPtr relay =
      gost::NewRelayDialer(std::make_shared<OneConnection>(in.wire), {.server = "a", .port = 1});
  const AddrPort target{IpAddr::V4(192, 0, 2, 1), 53};
  if (in.choice & 0x10) {
    if (const auto packets = relay->ListenPacket({}, "udp", "", target)) Drain(*packets);
  } else if (const auto stream = relay->DialContext({}, "tcp", target)) {
    Drain(*stream);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Disguise, Protocol, Relay});
}

}  // namespace kestrune::test
