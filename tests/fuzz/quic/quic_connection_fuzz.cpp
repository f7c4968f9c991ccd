// What a QUIC peer can do to a connection of ours once the handshake is behind them: a server to
// our client, and a client to our server. The peer here runs its half of the handshake with our
// TLS, over Initial and Handshake packets that it puts together itself, so that it holds the keys
// of its side, and sends the transport parameters that the input may give; then it does what the
// input describes, one step at a time: 1-RTT packets whose frames the input gives, of any packet
// number and key phase, sealed under its keys; acknowledgements of what our end has sent; packets
// of the handshake's levels; datagrams as they stand; time passing on the connection's clock; and
// the application's calls on our end's streams and datagrams. Nothing may crash, hang or keep more
// memory than the input sent.
//
// Everything runs on one loop of the runtime, the part's task beside the connection's: each step is
// taken, and our end has had its turn at it, before the next is given.
#include <deque>
#include <functional>

#include "core/runtime/sync.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/handles.h"
#include "core/wire/quic/varint.h"
#include "core/wire/tls/hello.h"
#include "tests/fuzz/protocols/drain.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::quic {
namespace {

using test::FuzzInput;

constexpr size_t kIdSize = 8;
constexpr std::array<uint8_t, 16> kResetToken = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
const NetAddr kPeerAddress = AddrPort{IpAddr::LoopbackV4(), 2};
const NetAddr kPeerMoved = AddrPort{IpAddr::LoopbackV4(), 3};

// The settings byte at the head of the input.
enum Setting : uint8_t {
  kDatagrams = 1,
  kNoClientId = 2,    // our client goes without a connection id of its own
  kSmallWindows = 4,  // ours
  kSecondVersion = 8,
  kSmallLimits = 16,     // the peer's
  kPeerParameters = 32,  // the input gives the peer's transport parameters
  kManyIds = 64,         // the peer takes up to eight of our connection ids
  kNoMigration = 128,
};

const test::TestAuthority& Authority() {
  static const auto* const authority = new test::TestAuthority();
  return *authority;
}

// Issued once: a certificate costs more than a run. The chain is the leaf alone, which the client
// checks against the authority that it trusts: each certificate that a client reads costs a tenth
// of a run.
const tls::ServerConfig& ServerTls() {
  static const auto* const config = [] {
    test::TestCertificate leaf = Authority().Issue({"localhost"});
    leaf.pair.chain.erase(leaf.pair.chain.begin() + 1, leaf.pair.chain.end());
    auto* made = new tls::ServerConfig{.certificate = test::Fixed(std::move(leaf.pair))};
    made->alpn = {"fuzz"};
    return made;
  }();
  return *config;
}

const tls::ClientConfig& ClientTls() {
  static const auto* const config = [] {
    auto* made = new tls::ClientConfig(Authority().ClientConfig("localhost"));
    made->alpn = {"fuzz"};
    // The hybrid key share would take most of a run.
    made->hello_edits.push_back(
        [](tls::ClientHello& hello) { hello.RemoveGroup(tls::group::kX25519MlKem768); });
    return made;
  }();
  return *config;
}

Config OurConfig(uint8_t settings) {
  Config config;
  config.versions = {settings & kSecondVersion ? quic::kVersion2 : kVersion1};
  config.datagrams = (settings & kDatagrams) != 0;
  config.zero_length_connection_id = (settings & kNoClientId) != 0;
  config.migration = (settings & kNoMigration) == 0;
  if (settings & kSmallWindows) {
    config.initial_stream_window = 2000;
    config.max_stream_window = 8000;
    config.initial_connection_window = 4000;
    config.max_connection_window = 16000;
    config.max_incoming_streams = 2;
    config.max_incoming_uni_streams = 2;
  }
  return config;
}

// The peer's transport parameters: fixed ones, or with kPeerParameters those that the input gives
// after the settings, any that the wire can carry.
TransportParameters PeerParameters(uint8_t settings, ByteReader& reader) {
  TransportParameters ours;
  const bool small = (settings & kSmallLimits) != 0;
  ours.initial_max_data = small ? 1500 : 1 << 20;
  ours.initial_max_stream_data_bidi_local = small ? 600 : 1 << 18;
  ours.initial_max_stream_data_bidi_remote = small ? 600 : 1 << 18;
  ours.initial_max_stream_data_uni = small ? 600 : 1 << 18;
  ours.initial_max_streams_bidi = small ? 1 : 16;
  ours.initial_max_streams_uni = small ? 1 : 16;
  ours.active_connection_id_limit = settings & kManyIds ? 8 : 2;
  ours.disable_active_migration = (settings & kNoMigration) != 0;
  ours.max_datagram_frame_size = settings & kDatagrams ? 1200 : 0;
  if (settings & kPeerParameters) {
    ours.max_idle_timeout_ms = reader.U64().value_or(0) & kMaxVarint;
    ours.ack_delay_exponent = reader.U8().value_or(3) % 21;
    ours.max_ack_delay_ms = reader.U16().value_or(25) % (1 << 14);
    ours.max_udp_payload_size = 1200 + reader.U16().value_or(0) % (65527 - 1200);
    ours.initial_max_data = reader.U32().value_or(0);
    const uint32_t window = reader.U32().value_or(0);
    ours.initial_max_stream_data_bidi_local = window;
    ours.initial_max_stream_data_bidi_remote = window;
    ours.initial_max_stream_data_uni = window;
    ours.initial_max_streams_bidi = reader.U8().value_or(0);
    ours.initial_max_streams_uni = ours.initial_max_streams_bidi;
  }
  return ours;
}

// The peer of our end: the packet stream that our end reads and writes, and the channel of the
// peer's own TLS handshake. Every wait is on the runtime's conditions, so that the loop runs our
// end's tasks meanwhile.
class Peer final : public test::PeerEnd<PacketStream>, public tls::HandshakeChannel {
 public:
  Peer(tls::Side ours, uint8_t settings, TransportParameters parameters)
      : ours_(ours),
        parameters_(std::move(parameters)),
        version_(settings & kSecondVersion ? quic::kVersion2 : kVersion1),
        own_id_(kIdSize, 0xa0) {
    if (ours_ == tls::Side::kServer) {
      // The peer speaks first, to an id of its choosing.
      original_dcid_ = Bytes(kIdSize, 0xd0);
      their_id_ = original_dcid_;
      InstallInitialKeys();
    }
  }

  // Runs the peer's half of the handshake, in a task of its own.
  void Handshake() {
    Result<tls::Session> session = [&]() -> Result<tls::Session> {
      if (ours_ == tls::Side::kClient) {
        tls::ServerConfig config = ServerTls();
        config.min_version = tls::kVersionTls13;
        config.quic_transport_parameters = [this](ByteView) -> Result<Bytes> {
          const std::lock_guard lock(mutex_);
          TransportParameters ours = parameters_;
          ours.original_destination_connection_id = original_dcid_;
          ours.initial_source_connection_id = own_id_;
          ours.stateless_reset_token = kResetToken;
          ours.versions = std::vector<uint32_t>{version_};
          return ours.Encode();
        };
        return tls::RunServerHandshake(*this, config);
      }
      tls::ClientConfig config = ClientTls();
      config.min_version = tls::kVersionTls13;
      TransportParameters ours = parameters_;
      ours.initial_source_connection_id = own_id_;
      ours.versions = std::vector<uint32_t>{version_};
      config.quic_transport_parameters = ours.Encode();
      return tls::RunClientHandshake(*this, config);
    }();
    std::unique_lock lock(mutex_);
    FlushLocked();
    handshake_ended_well_ = session.has_value();
    changed_.NotifyAll();
  }

  // Whether the peer's handshake ended well, once it has ended.
  bool WaitHandshake() {
    std::unique_lock lock(mutex_);
    (void)changed_.Wait(lock, Context().WithTimeout(std::chrono::seconds(5)),
                        [&] { return handshake_ended_well_.has_value() || closed_; });
    return handshake_ended_well_.value_or(false);
  }

  // Hands our end a datagram and waits until it has taken it and come back for the next, then lets
  // the connection's other tasks have their turn at what it did.
  void Give(Bytes datagram, const NetAddr& from) {
    {
      std::unique_lock lock(mutex_);
      if (closed_) return;
      queue_.push_back({Buffer::CopyOf(datagram), from});
      changed_.NotifyAll();
      changed_.Wait(lock, [&] { return closed_ || (queue_.empty() && reading_); });
    }
    Settle();
  }

  // Our end's other tasks have their turn.
  static void Settle() {
    for (int i = 0; i < 3; ++i) Yield();
  }

  // A 1-RTT packet of these frames. The flags of the step say which keys and ids it goes with.
  Bytes ShortPacket(ByteView frames, uint8_t flags, uint8_t number) {
    const std::lock_guard lock(mutex_);
    if (!write_[kApplicationLevel]) return {};
    if (flags & kNextPhase) {
      PacketCipher next = *write_[kApplicationLevel]->cipher.Next();
      write_previous_ = std::move(write_[kApplicationLevel]->cipher);
      write_[kApplicationLevel]->cipher = std::move(next);
      write_phase_ = !write_phase_;
    }
    const bool previous = (flags & kPreviousPhase) && write_previous_;
    Bytes dcid = their_id_;
    if (flags & kStrangeId) dcid = Bytes(their_id_.size(), 0x77);
    if ((flags & kNewestId) && !issued_ids_.empty()) dcid = issued_ids_.back();
    const uint64_t pn = Number(kApplicationLevel, number);
    const size_t pn_size = PnSize(kApplicationLevel, pn);
    ByteWriter header;
    header.U8(0x40 | ((write_phase_ != previous) ? 0x04 : 0) | static_cast<uint8_t>(pn_size - 1));
    header.Put(dcid);
    const size_t pn_offset = header.size();
    for (size_t i = pn_size; i-- > 0;) header.U8(static_cast<uint8_t>(pn >> (8 * i)));
    PacketKeys& keys = *write_[kApplicationLevel];
    return Seal(header.Take(), pn_offset, pn_size, pn, frames,
                previous ? *write_previous_ : keys.cipher, *keys.header);
  }

  // An Initial or Handshake packet of these frames, under the peer's keys of that level.
  Bytes LongPacket(Level level, ByteView frames, uint8_t number) {
    const std::lock_guard lock(mutex_);
    return LongPacketLocked(level, frames, number);
  }

  // What our end has sent in 1-RTT packets, as an ACK frame that leaves out those whose number
  // modulo 8 is a bit of `holes`.
  Bytes AckOfSent(uint8_t holes, uint64_t delay) {
    const std::lock_guard lock(mutex_);
    std::vector<AckRange> ranges;
    const auto& sent = received_[kApplicationLevel].ranges();
    for (auto it = sent.rbegin(); it != sent.rend() && ranges.size() < 64; ++it) {
      for (uint64_t pn = it->second; pn-- > it->first && ranges.size() < 64;) {
        if (holes & (1 << (pn % 8))) continue;
        if (!ranges.empty() && ranges.back().smallest == pn + 1) {
          ranges.back().smallest = pn;
        } else {
          ranges.push_back({pn, pn});
        }
        if (it->second - pn > 512) break;
      }
    }
    if (ranges.empty()) return {};
    ByteWriter frame;
    WriteAck(frame, ranges, delay);
    return frame.Take();
  }

  // The answer to the last challenge that our end sent.
  Bytes PathResponse() {
    const std::lock_guard lock(mutex_);
    if (!challenge_) return {};
    ByteWriter frame;
    WritePathResponse(frame, *challenge_);
    return frame.Take();
  }

  static Bytes StatelessReset() {
    Bytes datagram(24, 0x4c);
    Append(datagram, kResetToken);
    return datagram;
  }

  enum Flags : uint8_t {
    kNextPhase = 8,       // the peer moves to its next keys first
    kPreviousPhase = 16,  // sealed under the keys before the current ones
    kStrangeId = 32,      // to a connection id that is not ours
    kNewestId = 64,       // to the newest id that our end has issued
    kMoved = 128,         // from another address of the peer's
  };

  // PacketStream: what our end reads and writes.
  Result<Packet> ReadPacket() override {
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.NotifyAll();
    changed_.Wait(lock, [&] { return closed_ || !queue_.empty(); });
    reading_ = false;
    if (closed_) return Fail(kErrClosed);
    Packet packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
  }

  Status WriteTo(ByteView payload, const NetAddr&) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    Bytes datagram = ToBytes(payload);
    MutableBytes rest(datagram);
    while (!rest.empty()) {
      const Result<PacketHeader> header = ParseHeader(rest, own_id_.size());
      if (!header || header->size == 0 || header->size > rest.size()) break;
      // Our end's first Initial names the ids: a client's the one that it made up for us, and
      // its own, and a server's its own.
      if (header->type == PacketType::kInitial && !initial_heard_) {
        initial_heard_ = true;
        if (ours_ == tls::Side::kClient) {
          original_dcid_ = ToBytes(header->dcid);
          InstallInitialKeys();
        }
        their_id_ = ToBytes(header->scid);
      }
      Read(*header, rest.first(header->size));
      if (!header->long_header) break;
      rest = rest.subspan(header->size);
    }
    changed_.NotifyAll();
    return {};
  }

  NetAddr LocalAddr() const override { return kPeerAddress; }

  // HandshakeChannel: the peer's own TLS.
  Result<Bytes> ReadMessage() override {
    std::unique_lock lock(mutex_);
    FlushLocked();
    for (;;) {
      Bytes& in = crypto_in_[read_level_];
      if (in.size() >= tls::kMessageHeaderSize) {
        const size_t size = (size_t{in[1]} << 16) | (size_t{in[2]} << 8) | in[3];
        if (in.size() >= tls::kMessageHeaderSize + size) {
          Bytes message(in.begin(), in.begin() + tls::kMessageHeaderSize + size);
          in.erase(in.begin(), in.begin() + tls::kMessageHeaderSize + size);
          return message;
        }
      }
      if (closed_) return Fail(kErrClosed);
      changed_.WaitOnce(lock, kNoDeadline);
    }
  }

  void WriteMessage(ByteView message) override {
    const std::lock_guard lock(mutex_);
    Append(crypto_out_[write_level_], message);
  }

  Status SetReadKeys(tls::Epoch epoch, const tls::TrafficSecret& secret) override {
    const std::lock_guard lock(mutex_);
    read_level_ = epoch == tls::Epoch::kHandshake ? kHandshakeLevel : kApplicationLevel;
    read_[read_level_] = TRY(PacketKeys::New(version_, *secret.suite, secret.secret));
    // Packets that came before their keys.
    for (Bytes& packet : std::exchange(early_, {})) {
      if (const Result<PacketHeader> header = ParseHeader(packet, own_id_.size())) {
        Read(*header, MutableBytes(packet).first(header->size));
      }
    }
    return {};
  }

  void SetWriteKeys(tls::Epoch epoch, const tls::TrafficSecret& secret) override {
    const std::lock_guard lock(mutex_);
    FlushLocked();
    write_level_ = epoch == tls::Epoch::kHandshake ? kHandshakeLevel : kApplicationLevel;
    write_[write_level_] = *PacketKeys::New(version_, *secret.suite, secret.secret);
  }

 private:
  void InstallInitialKeys() {
    const InitialSecrets secrets = DeriveInitialSecrets(version_, original_dcid_);
    const bool client = ours_ == tls::Side::kClient;
    read_[kInitialLevel] =
        *PacketKeys::New(version_, InitialSuite(), client ? secrets.client : secrets.server);
    write_[kInitialLevel] =
        *PacketKeys::New(version_, InitialSuite(), client ? secrets.server : secrets.client);
  }

  // The packet number of a step's packet: below 0x80 the next after a gap of that many, from there
  // on one already used, or below those, that far back from the largest.
  uint64_t Number(Level level, uint8_t choice) {
    int64_t& largest = largest_sent_[level];
    const int64_t pn =
        choice < 0x80 ? largest + 1 + choice : std::max<int64_t>(0, largest - (choice - 0x80));
    previous_largest_ = largest;
    largest = std::max(largest, pn);
    return static_cast<uint64_t>(pn);
  }
  size_t PnSize(Level, uint64_t pn) const {
    return static_cast<int64_t>(pn) > previous_largest_ ? PacketNumberSize(pn, previous_largest_)
                                                        : 4;
  }

  Bytes LongPacketLocked(Level level, ByteView frames, uint8_t number) {
    if (!write_[level]) return {};
    const uint64_t pn = Number(level, number);
    const size_t pn_size = PnSize(level, pn);
    const PacketType type = level == kInitialLevel ? PacketType::kInitial : PacketType::kHandshake;
    ByteWriter header;
    header.U8(0xc0 | (LongHeaderTypeBits(version_, type) << 4) | static_cast<uint8_t>(pn_size - 1));
    header.U32(version_);
    header.Prefixed(1, their_id_);
    header.Prefixed(1, own_id_);
    if (level == kInitialLevel) WriteVarint(header, 0);
    // The datagram of an Initial is padded to what the least datagram must hold.
    const size_t padding =
        level == kInitialLevel && frames.size() < 1200 ? 1200 - frames.size() : 0;
    const size_t length = pn_size + frames.size() + padding + kTagSize;
    if (length >= 16384) return {};
    header.U16(static_cast<uint16_t>(0x4000 | length));
    const size_t pn_offset = header.size();
    for (size_t i = pn_size; i-- > 0;) header.U8(static_cast<uint8_t>(pn >> (8 * i)));
    Bytes plain = ToBytes(frames);
    plain.resize(plain.size() + padding);
    return Seal(header.Take(), pn_offset, pn_size, pn, plain, write_[level]->cipher,
                *write_[level]->header);
  }

  static Bytes Seal(Bytes packet, size_t pn_offset, size_t pn_size, uint64_t pn, ByteView frames,
                    PacketCipher& cipher, HeaderProtection& protection) {
    const size_t header_size = packet.size();
    Append(packet, frames);
    // Enough to sample the header behind the packet number.
    if (pn_size + frames.size() < 4) packet.resize(header_size + 4 - pn_size);
    packet.resize(packet.size() + kTagSize);
    const MutableBytes whole(packet);
    cipher.Seal(whole.subspan(header_size), pn, whole.first(header_size));
    MaskHeader(protection, whole, pn_offset, pn_size);
    return packet;
  }

  // The handshake's messages written so far go out, with acknowledgements of what came.
  void FlushLocked() {
    for (const Level level : {kInitialLevel, kHandshakeLevel}) {
      Bytes& out = crypto_out_[level];
      if (out.empty() || !write_[level]) continue;
      ByteWriter frames;
      if (!received_[level].empty()) {
        std::vector<AckRange> ranges;
        const auto& got = received_[level].ranges();
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
          ranges.push_back({it->first, it->second - 1});
        }
        WriteAck(frames, ranges, 0);
      }
      WriteCrypto(frames, crypto_out_offset_[level], out);
      crypto_out_offset_[level] += out.size();
      out.clear();
      Bytes packet = LongPacketLocked(level, frames.view(), 0);
      if (!packet.empty()) queue_.push_back({Buffer::CopyOf(packet), kPeerAddress});
    }
    changed_.NotifyAll();
  }

  // One packet of our end's, opened where it lies: the handshake's data, the numbers of 1-RTT
  // packets, the ids that it issues and the challenges that it sends.
  void Read(const PacketHeader& header, MutableBytes packet) {
    if (header.type == PacketType::kZeroRtt) return;
    const Level level = header.type == PacketType::kInitial     ? kInitialLevel
                        : header.type == PacketType::kHandshake ? kHandshakeLevel
                                                                : kApplicationLevel;
    if (!read_[level]) {
      if (early_.size() < 8) early_.push_back(ToBytes(packet));
      return;
    }
    PacketKeys& keys = *read_[level];
    const Result<size_t> pn_size = UnmaskHeader(*keys.header, packet, header.pn_offset);
    if (!pn_size) return;
    const size_t header_size = header.pn_offset + *pn_size;
    if (header_size + kTagSize > packet.size()) return;
    uint64_t truncated = 0;
    for (size_t i = 0; i < *pn_size; ++i)
      truncated = (truncated << 8) | packet[header.pn_offset + i];
    const int64_t largest = received_[level].empty() ? -1 : received_[level].max();
    const uint64_t pn = DecodePacketNumber(largest, truncated, *pn_size);
    const bool phase = level == kApplicationLevel && (packet[0] & 0x04) != 0;
    std::optional<PacketCipher> next;
    PacketCipher* cipher = &keys.cipher;
    if (phase != read_phase_) {
      next = *keys.cipher.Next();
      cipher = &*next;
    }
    const Bytes header_bytes = ToBytes(packet.first(header_size));
    Result<MutableBytes> plain = cipher->Open(packet.subspan(header_size), pn, header_bytes);
    if (!plain) return;
    if (next) {
      keys.cipher = std::move(*next);
      read_phase_ = phase;
    }
    received_[level].Add(pn, pn + 1);
    received_[level].KeepHighest(64);
    ByteReader frames(*plain);
    while (!frames.empty()) {
      const Result<Frame> frame = ReadFrame(frames);
      if (!frame) break;
      if (const auto* crypto = std::get_if<CryptoFrame>(&*frame)) {
        if (crypto->offset <= crypto_in_offset_[level] &&
            crypto->offset + crypto->data.size() > crypto_in_offset_[level]) {
          Append(crypto_in_[level],
                 crypto->data.subspan(crypto_in_offset_[level] - crypto->offset));
          crypto_in_offset_[level] = crypto->offset + crypto->data.size();
        }
      } else if (const auto* id = std::get_if<NewConnectionIdFrame>(&*frame)) {
        if (issued_ids_.size() < 16) issued_ids_.push_back(ToBytes(id->connection_id));
      } else if (const auto* challenge = std::get_if<PathChallengeFrame>(&*frame)) {
        challenge_ = challenge->data;
      }
    }
  }

  const tls::Side ours_;
  const TransportParameters parameters_;
  const uint32_t version_;
  const Bytes own_id_;

  std::deque<Packet> queue_;  // for our end, which says when it waits on it
  bool reading_ = false;
  std::optional<bool> handshake_ended_well_;  // once the peer's handshake has ended

  Bytes original_dcid_;
  Bytes their_id_;
  bool initial_heard_ = false;
  std::optional<PacketKeys> read_[kLevels];
  std::optional<PacketKeys> write_[kLevels];
  std::optional<PacketCipher> write_previous_;
  bool write_phase_ = false;
  bool read_phase_ = false;
  Level read_level_ = kInitialLevel;
  Level write_level_ = kInitialLevel;
  Bytes crypto_in_[kLevels];
  uint64_t crypto_in_offset_[kLevels] = {};
  Bytes crypto_out_[kLevels];
  uint64_t crypto_out_offset_[kLevels] = {};
  RangeSet received_[kLevels];
  int64_t largest_sent_[kLevels] = {-1, -1, -1};
  int64_t previous_largest_ = -1;
  std::vector<Bytes> early_;  // packets that came before their keys
  std::vector<Bytes> issued_ids_;
  std::optional<std::array<uint8_t, 8>> challenge_;
};

// What the application does on our end: each call returns at once, as every stream's deadline has
// passed, so that a call that would wait fails instead.
class Application {
 public:
  Application(Connection& connection, Core& core) : connection_(connection), core_(core) {}

  void Do(ByteReader& reader) {
    const uint8_t action = reader.U8().value_or(0);
    const size_t size = reader.U8().value_or(0);
    switch (action & 7) {
      case 0:
        if (auto stream = action & 8 ? connection_.OpenStream() : connection_.OpenUniStream()) {
          Keep(std::move(*stream));
          Write(*streams_.back(), size * 32, action & 16);
        }
        break;
      case 1:
        if (StreamPtr* stream = Pick(action)) Write(**stream, size * 32, action & 8);
        break;
      case 2: {
        const Context now = Context().WithDeadline(kExpired);
        if (auto stream =
                action & 8 ? connection_.AcceptStream(now) : connection_.AcceptUniStream(now)) {
          Keep(std::move(*stream));
        }
        break;
      }
      case 3:
        if (StreamPtr* stream = Pick(action)) {
          for (std::array<uint8_t, 512> piece; (*stream)->Read(piece);) continue;
          if (action & 8) (*stream)->CancelRead(size);
        }
        break;
      case 4:
        if (StreamPtr* stream = Pick(action)) {
          switch (action >> 3 & 3) {
            case 0:
              (void)(*stream)->CloseWrite();
              break;
            case 1:
              (*stream)->CancelWrite(size);
              break;
            case 2:
              (*stream)->Close();
              break;
            default:
              *stream = nullptr;
              break;
          }
        }
        break;
      case 5:
        (void)connection_.SendDatagram(ByteView(Pattern()).first(std::min<size_t>(size * 8, 1500)));
        break;
      case 6:
        while (connection_.ReceiveDatagram(Context().WithDeadline(kExpired))) continue;
        break;
      default:
        switch (action >> 3 & 3) {
          case 0:
            core_.RequestKeyUpdate();
            break;
          case 1:
            connection_.Ping();
            break;
          case 2:
            connection_.CloseWithError(size, "done");
            break;
          default:
            (void)connection_.MaxDatagramPayload();
            (void)connection_.GetStats();
            break;
        }
        break;
    }
  }

 private:
  static const Bytes& Pattern() {
    static const Bytes* const pattern = [] {
      auto* made = new Bytes(8192);
      for (size_t i = 0; i < made->size(); ++i) (*made)[i] = static_cast<uint8_t>(i * 7);
      return made;
    }();
    return *pattern;
  }

  void Keep(StreamPtr stream) {
    stream->SetDeadline(kExpired);
    streams_.push_back(std::move(stream));
  }
  StreamPtr* Pick(uint8_t action) {
    if (streams_.empty()) return nullptr;
    StreamPtr& stream = streams_[(action >> 5) % streams_.size()];
    return stream == nullptr ? nullptr : &stream;
  }
  static void Write(Stream& stream, size_t size, bool fin) {
    (void)stream.Write(ByteView(Pattern()).first(std::min(size, Pattern().size())));
    if (fin) (void)stream.CloseWrite();
  }

  Connection& connection_;
  Core& core_;
  std::vector<StreamPtr> streams_;
};

// The steps of the input, each a byte whose low three bits say what it is and whose high ones are
// its flags, and then what it needs.
void RunSteps(ByteReader& reader, Peer& peer, Connection& connection, Core& core) {
  Application application(connection, core);
  while (!reader.empty()) {
    const uint8_t step = reader.U8().value_or(0);
    const NetAddr& from = step & Peer::kMoved ? kPeerMoved : kPeerAddress;
    switch (step & 7) {
      case 0: {  // a 1-RTT packet: its number, then its frames
        const uint8_t number = reader.U8().value_or(0);
        const Result<ByteView> frames = reader.Prefixed(2);
        peer.Give(peer.ShortPacket(frames ? *frames : reader.rest(), step, number), from);
        if (!frames) return;
        break;
      }
      case 1: {  // time passes
        const uint8_t amount = reader.U8().value_or(0);
        core.Skip(amount < 128 ? std::chrono::milliseconds(amount)
                               : std::chrono::milliseconds(500) * (amount - 127));
        Peer::Settle();
        break;
      }
      case 2: {  // an acknowledgement of what our end has sent, with holes
        const uint8_t holes = reader.U8().value_or(0);
        const uint8_t delay = reader.U8().value_or(0);
        const Bytes ack = peer.AckOfSent(holes, delay);
        if (!ack.empty()) peer.Give(peer.ShortPacket(ack, step & ~Peer::kNextPhase, 0), from);
        break;
      }
      case 3:
        application.Do(reader);
        Peer::Settle();
        break;
      case 4: {  // a datagram as it stands
        const Result<ByteView> datagram = reader.Prefixed(2);
        peer.Give(ToBytes(datagram ? *datagram : reader.rest()), from);
        if (!datagram) return;
        break;
      }
      case 5: {  // a packet of the handshake's levels
        const uint8_t number = reader.U8().value_or(0);
        const Result<ByteView> frames = reader.Prefixed(2);
        const Level level = step & 8 ? kInitialLevel : kHandshakeLevel;
        peer.Give(peer.LongPacket(level, frames ? *frames : reader.rest(), number), from);
        if (!frames) return;
        break;
      }
      case 6: {  // the answer to our end's last challenge
        const Bytes response = peer.PathResponse();
        if (!response.empty())
          peer.Give(peer.ShortPacket(response, step & ~Peer::kNextPhase, 0), from);
        break;
      }
      default:
        peer.Give(Peer::StatelessReset(), from);
        break;
    }
  }
}

// The task that runs every part, on one loop of the runtime, whose spare stacks and buffers the
// runs before have left ready: a loop that warmed up during a run would have libFuzzer look through
// the whole heap for leaks after it. Started before the first run counts its tasks.
class Runner {
 public:
  static Runner& Get() {
    static Runner* const runner = new Runner();
    return *runner;
  }

  // Runs the part there, and waits for it.
  void Run(const std::function<void()>& part) {
    std::unique_lock lock(mutex_);
    part_ = &part;
    changed_.NotifyAll();
    changed_.Wait(lock, [&] { return part_ == nullptr; });
  }

 private:
  Runner() {
    Spawn(
        [this] {
          std::unique_lock lock(mutex_);
          for (;;) {
            changed_.Wait(lock, [&] { return part_ != nullptr; });
            lock.unlock();
            (*part_)();
            lock.lock();
            part_ = nullptr;
            changed_.NotifyAll();
          }
        },
        Placement::kNextLoop);
  }

  std::mutex mutex_;
  Condition changed_;  // under `mutex_`
  const std::function<void()>* part_ = nullptr;
};

void OnLoop(const std::function<void()>& part) { Runner::Get().Run(part); }

// One run against our end on `ours`: the input's first byte sets both ends up, `open` gives our
// end's connection while the peer's half of the handshake runs, and the rest of the input is steps.
template <typename Open>
void Converse(const FuzzInput& in, tls::Side ours, Open open) {
  OnLoop([&] {
    ByteReader reader(in.bytes);
    const uint8_t settings = reader.U8().value_or(0);
    const auto peer = std::make_shared<Peer>(ours, settings, PeerParameters(settings, reader));
    Result<ConnectionPtr> connection = open(peer, OurConfig(settings));
    if (connection && peer->WaitHandshake()) {
      Core& core = static_cast<ConnectionHandle&>(**connection).core();
      RunSteps(reader, *peer, **connection, core);
      (*connection)->CloseWithError(0, "");
    }
    peer->Close();
  });
}

constexpr auto kOpenTime = std::chrono::seconds(5);

// Our client, dialling the peer.
void Client(const FuzzInput& in) {
  Converse(in, tls::Side::kClient, [](const std::shared_ptr<Peer>& peer, const Config& config) {
    Spawn([peer] { peer->Handshake(); });
    return Dial(Context().WithTimeout(kOpenTime), peer, kPeerAddress, ClientTls(), config);
  });
}

// Our server, listening where the peer dials.
void Server(const FuzzInput& in) {
  ListenerPtr listener;
  Converse(in, tls::Side::kServer,
           [&](const std::shared_ptr<Peer>& peer, const Config& config) -> Result<ConnectionPtr> {
             listener = TRY(Listen(peer, ServerTls(), config));
             Spawn([peer] { peer->Handshake(); });
             return listener->Accept(Context().WithTimeout(kOpenTime));
           });
  if (listener) listener->Close();
}

}  // namespace
}  // namespace kestrune::quic

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrune::quic::Runner::Get();
  return kestrune::test::RunChosen(data, size, {kestrune::quic::Client, kestrune::quic::Server});
}
