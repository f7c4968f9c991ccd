// What anybody who can send to a TUIC server's port sends it before a handshake ends: datagrams to
// the server as its listener sets it up, with the QUIC settings of TUIC, 0-RTT and a static key
// among them. Each datagram is a byte of flags and a 16-bit length before its bytes. With flag 1
// the bytes are the frames of a client's Initial packet, which the part seals with the keys that
// its destination id gives, as a client does, so that they are read past the packet protection;
// with 2 a CRYPTO frame of a ClientHello from our own client, with its transport parameters, goes
// before them; the flags above pick the packet number, the destination id, the token's presence
// and the sender's address. Nothing may crash, hang or keep what the datagrams do not pay for.
#include <thread>

#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/tuic/server.h"
#include "core/wire/quic/frames.h"
#include "core/wire/quic/packet_header.h"
#include "core/wire/quic/packet_protection.h"
#include "core/wire/quic/transport_parameters.h"
#include "core/wire/quic/varint.h"
#include "core/wire/tls/handshake.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

enum Flags : uint8_t {
  kSealed = 1,
  kClientHello = 2,
  kOtherId = 4,    // a destination id of another connection
  kWithToken = 8,  // a token that no Retry gave
  kOtherSender = 16,
  // The rest is the packet number.
};

constexpr uint32_t kVersion = 1;
const Bytes kSourceId(8, 0x5c);

// The first message of our client's handshake over QUIC, made once.
const Bytes& ClientHelloMessage() {
  struct Capture final : tls::HandshakeChannel {
    Result<Bytes> ReadMessage() override { return Fail(kErrEof); }
    void WriteMessage(ByteView message) override {
      if (hello.empty()) hello = ToBytes(message);
    }
    Status SetReadKeys(tls::Epoch, const tls::TrafficSecret&) override { return {}; }
    void SetWriteKeys(tls::Epoch, const tls::TrafficSecret&) override {}
    Bytes hello;
  };
  static const auto* const hello = [] {
    quic::TransportParameters parameters;
    parameters.initial_source_connection_id = kSourceId;
    parameters.initial_max_data = 1 << 20;
    parameters.initial_max_streams_bidi = 16;
    tls::ClientConfig config{.server_name = "localhost",
                             .alpn = {"h3"},
                             .insecure_skip_verify = true,
                             .quic_transport_parameters = parameters.Encode()};
    // The hybrid key share would take most of a run.
    config.hello_edits.push_back(
        [](tls::ClientHello& hello) { hello.RemoveGroup(tls::group::kX25519MlKem768); });
    Capture capture;
    (void)tls::RunClientHandshake(capture, config);
    return new Bytes(std::move(capture.hello));
  }();
  return *hello;
}

// A client's Initial packet of these frames, padded as a client pads it, under the keys of `dcid`.
Bytes SealedInitial(ByteView dcid, ByteView frames, uint8_t flags) {
  const quic::InitialSecrets secrets = quic::DeriveInitialSecrets(kVersion, dcid);
  quic::PacketKeys keys =
      quic::PacketKeys::New(kVersion, quic::InitialSuite(), secrets.client).value();
  const uint64_t pn = flags >> 5;
  constexpr size_t kPnSize = 2;
  ByteWriter header;
  header.U8(0xc0 | (quic::LongHeaderTypeBits(kVersion, quic::PacketType::kInitial) << 4) |
            (kPnSize - 1));
  header.U32(kVersion).Prefixed(1, dcid).Prefixed(1, kSourceId);
  const ByteView token = AsBytes("a token of nobody's");
  quic::WriteVarint(header, flags & kWithToken ? token.size() : 0);
  if (flags & kWithToken) header.Put(token);
  Bytes plain = ToBytes(frames);
  if (plain.size() < 1200) plain.resize(1200);
  const size_t length = kPnSize + plain.size() + quic::kTagSize;
  if (length >= 16384) return {};
  header.U16(static_cast<uint16_t>(0x4000 | length));
  const size_t pn_offset = header.size();
  header.U16(static_cast<uint16_t>(pn));
  Bytes packet = header.Take();
  const size_t header_size = packet.size();
  Append(packet, plain);
  packet.resize(packet.size() + quic::kTagSize);
  const MutableBytes whole(packet);
  keys.cipher.Seal(whole.subspan(header_size), pn, whole.first(header_size));
  quic::MaskHeader(*keys.header, whole, pn_offset, kPnSize);
  return packet;
}

// The server's socket: it gives the datagrams in turn and then waits for its close, and drops
// what the server sends.
class Socket final : public PeerEnd<PacketStream> {
 public:
  explicit Socket(std::vector<Packet> datagrams) : datagrams_(std::move(datagrams)) {}

  Result<Packet> ReadPacket() override {
    std::unique_lock lock(mutex_);
    if (next_ < datagrams_.size()) return std::move(datagrams_[next_++]);
    changed_.Wait(lock, [&] { return closed_; });
    return Fail(kErrClosed);
  }
  Status WriteTo(ByteView, const NetAddr&) override { return {}; }
  // Whether the server has taken every datagram.
  bool taken() {
    const std::lock_guard lock(mutex_);
    return next_ == datagrams_.size();
  }

 private:
  std::vector<Packet> datagrams_;
  size_t next_ = 0;
};

tuic::ServerOption Option() {
  tuic::ServerOption option;
  option.tls = TestAuthority().ServerConfig({"localhost"});
  option.tls.alpn = {"h3"};
  option.tls.min_version = tls::kVersionTls13;
  option.quic.max_incoming_streams = option.quic.max_incoming_uni_streams = 4'294'967'295;
  option.quic.datagrams = true;
  option.quic.allow_0rtt = true;
  option.quic.migration = false;
  option.quic.static_key = quic::StaticKeyFrom(std::vector<std::string>{"a private key"});
  option.tokens.push_back({});
  option.users.emplace(UUID(), "pass");
  option.congestion_controller = "bbr";
  option.handlers = {
      .tcp = [](StreamPtr conn, const NetAddr&, const std::string&) { conn->Close(); },
      .udp = [](tuic::RelayedPacket) {}};
  return option;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  static const tuic::ServerOption option = Option();
  std::vector<Packet> datagrams;
  for (ByteReader reader(ByteView(data, size)); !reader.empty() && datagrams.size() < 32;) {
    const uint8_t flags = reader.U8().value_or(0);
    const size_t length = std::min<size_t>(reader.U16().value_or(0), reader.remaining());
    const ByteView bytes = reader.Take(length).value();
    const NetAddr from = AddrPort{IpAddr::V4(192, 0, 2, flags & kOtherSender ? 2 : 1), 4433};
    if (!(flags & kSealed)) {
      datagrams.push_back({Buffer::CopyOf(bytes), from});
      continue;
    }
    ByteWriter frames;
    if (flags & kClientHello) quic::WriteCrypto(frames, 0, ClientHelloMessage());
    frames.Put(bytes);
    const Bytes dcid(8, flags & kOtherId ? 0xd1 : 0xd0);
    if (const Bytes packet = SealedInitial(dcid, frames.view(), flags); !packet.empty()) {
      datagrams.push_back({Buffer::CopyOf(packet), from});
    }
  }
  if (datagrams.empty()) return 0;
  const TasksSettle settle;
  const auto socket = std::make_shared<Socket>(std::move(datagrams));
  const std::shared_ptr<tuic::Server> server = tuic::Server::New(option, socket).value();
  Spawn([server] { (void)server->Serve(); });
  while (!socket->taken()) std::this_thread::sleep_for(std::chrono::microseconds(20));
  // The connections have their turn at what came.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server->Close();
  return 0;
}

}  // namespace kestrune::test
