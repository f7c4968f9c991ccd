// What a stranger can send to a WireGuard device: datagrams of every kind, with and without the
// obfuscated variant's framing; what a configuration can give it as text; and what its peer sends
// once a handshake has given them keys, sealed here with the peer's: transport messages of any
// counter, new handshakes, and datagrams as they come.
#include <mutex>

#include "base/encoding.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/wireguard/config.h"
#include "core/wire/wireguard/device.h"
#include "core/wire/wireguard/noise.h"
#include "core/wire/wireguard/obfuscation.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

using namespace wireguard;

const Identity& Own() {
  static const Identity identity = MakeIdentity(Key{7, 7, 7});
  return identity;
}

void Datagram(const FuzzInput& in) {
  static Obfuscation* const variant = [] {
    auto* made = new Obfuscation();
    for (const auto& [key, value] :
         {std::pair{"s1", "9"}, {"s2", "3"}, {"s4", "5"}, {"h1", "10-20"}, {"h4", "30-90"}}) {
      (void)made->Set(key, value);
    }
    return made;
  }();
  const Obfuscation plain;
  const std::optional<DatagramKind> kind = (in.choice & 8 ? *variant : plain).Classify(in.bytes);
  if (!kind) return;
  const RemoteKeys remote = MakeRemoteKeys(Own(), PublicKeyOf(Key{9}), {});
  switch (kind->type) {
    case kInitiation:
      if (CheckMac1(kind->message, Own().mac1_key) || in.choice & 16) {
        (void)ConsumeInitiation(kind->message, Own());
      }
      break;
    case kResponse: {
      HandshakeState state{.ephemeral_private = Key{5}};
      (void)ConsumeResponse(kind->message, Own(), remote, state);
      break;
    }
    case kCookieReply:
      (void)OpenCookieReply(kind->message, remote.cookie_key, MacBytes{});
      break;
    case kTransport:
      (void)ReceiverIndex(kTransport, kind->message);
      break;
  }
}

void Text(const FuzzInput& in) {
  const std::string_view text = AsText(in.bytes);
  if (const Result<DeviceConfig> config = ParseConfig(text)) {
    Obfuscation obfuscation;
    for (const auto& [key, value] : config->variant) (void)obfuscation.Set(key, value);
    if (obfuscation.Validate(std::chrono::seconds(5))) {
      (void)obfuscation.Signatures(Now(), 0);
      // The device makes each junk datagram as it sends it; a few show what they all are.
      const Junk junk = obfuscation.junk();
      Bytes datagram;
      for (uint32_t i = 0; i < std::min<uint32_t>(junk.count, 3); ++i) (void)junk.Make(datagram);
    }
  }
  if (const Result<TagProgram> program = TagProgram::Parse(text)) (void)program->Build(1);
}

const Identity& PeerIdentity() {
  static const Identity identity = MakeIdentity(Key{9, 9, 9});
  return identity;
}

// The peer, seen through the device's socket. It opens with an initiation, and once the device's
// response has given it keys hands over the datagrams that the input describes, each made as it is
// read: a byte whose low two bits say what it is, the counter of a transport message (a byte, or
// after 0xff eight), and its body after a two-byte length. A transport message is sealed under the
// latest keys, or with 4 under the keys before them, and with 8 goes to a receiver index that is
// not the device's; a new initiation comes with a later timestamp; and the rest go as they are.
// With 16 a datagram comes from another address of the peer's, to which the device roams.
class PeerSocket final : public PeerEnd<PacketStream> {
 public:
  explicit PeerSocket(ByteView script)
      : script_(script), remote_(MakeRemoteKeys(PeerIdentity(), Own().public_key, {})) {
    queued_ = Initiation();
  }

  // The device has taken everything once it reads again with nothing left.
  void WaitTaken() {
    std::unique_lock lock(mutex_);
    changed_.Wait(lock, [&] { return taken_ || closed_; });
  }

  Result<Packet> ReadPacket() override {
    std::unique_lock lock(mutex_);
    if (!queued_ && !script_.empty()) queued_ = Next(from_);
    if (!queued_) {
      taken_ = true;
      changed_.NotifyAll();
      changed_.Wait(lock, [&] { return closed_; });
    }
    if (closed_) return Fail(kErrClosed);
    return Packet{.data = std::move(*std::exchange(queued_, std::nullopt)), .addr = from_};
  }

  // The device's answers: a response to our initiation gives the keys of a session.
  Status WriteTo(ByteView payload, const NetAddr&) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    if (payload.size() != kResponseSize || payload[0] != kResponse || !handshake_) return {};
    HandshakeState state = *handshake_;
    if (Result<SessionKeys> keys = ConsumeResponse(payload, PeerIdentity(), remote_, state)) {
      sessions_[0] = std::exchange(sessions_[1], Session{std::move(*keys), state.remote_index});
      handshake_.reset();
    }
    return {};
  }

 private:
  struct Session {
    SessionKeys keys;
    uint32_t index = 0;
  };

  Buffer Initiation() {
    Timestamp stamp{};
    StoreBigEndian<uint64_t>(stamp, 0x4000000060000000ULL);
    StoreBigEndian<uint32_t>(MutableBytes(stamp).subspan(8), ++initiations_);
    HandshakeState state;
    auto message = *CreateInitiation(PeerIdentity(), remote_, kInitiation, 77, stamp, state);
    WriteMacs(message, remote_.mac1_key, std::nullopt);
    handshake_ = state;
    return Buffer::CopyOf(message);
  }

  Buffer Next(AddrPort& from) {
    ByteReader reader(script_);
    const uint8_t kind = reader.U8().value_or(0);
    from = AddrPort{IpAddr::LoopbackV4(), uint16_t(kind & 16 ? 3 : 2)};
    const uint8_t small = reader.U8().value_or(0);
    const uint64_t counter = small < 0xff ? small : reader.U64().value_or(0);
    const Result<ByteView> prefixed = reader.Prefixed(2);
    const ByteView body = prefixed ? *prefixed : reader.rest();
    script_ = prefixed ? reader.rest() : ByteView();
    switch (kind & 3) {
      case 0: {
        const Session& session = sessions_[kind & 4 ? 0 : 1];
        Bytes sealed(kTransportHeaderSize);
        StoreLittleEndian<uint32_t>(sealed, kTransport);
        StoreLittleEndian<uint32_t>(MutableBytes(sealed).subspan(4),
                                    session.index + (kind >> 3 & 1));
        StoreLittleEndian<uint64_t>(MutableBytes(sealed).subspan(8), counter);
        std::array<uint8_t, 12> nonce{};
        StoreLittleEndian<uint64_t>(MutableBytes(nonce).subspan(4), counter);
        auto aead = *crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, session.keys.send);
        Append(sealed, aead.SealCopy(nonce, body));
        return Buffer::CopyOf(sealed);
      }
      case 1:
        return Initiation();
      default:
        return Buffer::CopyOf(body);
    }
  }

  ByteView script_;
  const RemoteKeys remote_;
  std::optional<Buffer> queued_;
  AddrPort from_{IpAddr::LoopbackV4(), 2};
  std::optional<HandshakeState> handshake_;
  std::array<Session, 2> sessions_{};
  uint32_t initiations_ = 0;
  bool taken_ = false;
};

void Peer(const FuzzInput& in) {
  const auto socket = std::make_shared<PeerSocket>(in.bytes);
  Timings timings;
  // Each new initiation comes at once.
  timings.initiation_spacing = {};
  const DevicePtr device =
      Device::New({.open_socket = [socket](const Context&, const AddrPort&,
                                           uint16_t) -> Result<PacketStreamPtr> { return socket; },
                   .timings = timings});
  const Status configured = device->SetConfig(
      fmt::format("private_key={}\npublic_key={}\nendpoint=127.0.0.1:2\nallowed_ip=192.0.2.0/24\n"
                  "allowed_ip=2001:db8::/32\n",
                  HexEncode(Own().private_key), HexEncode(PeerIdentity().public_key)));
  if (configured) socket->WaitTaken();
  const ipstack::PacketDevicePtr tun = device->Tun();
  device->Close();
  while (tun->ReadPacket()) continue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Datagram, Text, Peer});
}

}  // namespace kestrune::test
