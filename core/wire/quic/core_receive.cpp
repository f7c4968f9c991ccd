// Reading datagrams: packets, their protection, and the frames in them.
#include "core/wire/quic/core.h"

#include "core/wire/crypto/secret.h"
#include "core/wire/tls/protocol.h"
#include "platform/random.h"

namespace kestrune::quic {
namespace {

// Counted in packets. Whatever comes beyond it is dropped, and the peer's loss recovery has to
// bring it again.
constexpr size_t kMaxUndecryptable = 8;
constexpr size_t kMaxCryptoBuffer = 64 * 1024;
constexpr size_t kMaxPeerIds = 4;
// Datagrams that the application has yet to take; beyond that the oldest goes. Some hundreds come
// in a millisecond at full speed, which a busy machine may keep the reader waiting.
constexpr size_t kMaxDatagramsIn = 1024;
constexpr size_t kReceivedRangesKept = 64;
// Of a client whose hello is yet to be judged: room for the longest hello, and early data with it.
constexpr size_t kMaxHeld = 128 * 1024;

// 0-RTT and 1-RTT packets share one packet number space and so one level. Where their keys or
// rules differ, ProcessPacket looks at the packet type.
Level LevelOf(PacketType type) {
  switch (type) {
    case PacketType::kInitial:
      return kInitialLevel;
    case PacketType::kHandshake:
      return kHandshakeLevel;
    default:
      return kApplicationLevel;
  }
}

}  // namespace

void Core::OnDatagram(MutableBytes datagram, const NetAddr& from) {
  PacketView packet{datagram, from};
  OnDatagrams(std::span(&packet, 1));
}

// One lock and one reading of the clock serve the whole batch. The sender and the application are
// woken after the lock's scope has ended, so that neither wakes only to wait for mutex_.
void Core::OnDatagrams(std::span<PacketView> packets) {
  bool wake_application = false;
  {
    const std::lock_guard lock(mutex_);
    if (finished_) return;
    const TimePoint now = Clock();
    for (const PacketView& packet : packets) {
      // What follows a version negotiation is for no connection of ours.
      if (finished_ || version_negotiation_) break;
      const MutableBytes datagram = packet.data;
      // The copy has to be made before ProcessDatagram, which decrypts in place. A datagram that
      // would pass the limit is still processed, only not held: with 130000 bytes held, 1200 more
      // make 131200, above 131072.
      if (holding_hello_ && held_size_ + datagram.size() <= kMaxHeld) {
        held_size_ += datagram.size();
        held_.push_back(ToBytes(datagram));
      }
      ProcessDatagram(datagram, packet.addr, now);
    }
    wake_application = std::exchange(app_event_, false) || close_reason_.has_value();
  }
  // The sender wakes the streams that the datagrams concern, together with those of the
  // datagrams that follow them. One of acknowledgements alone concerns no application call.
  WakeSender();
  if (wake_application) WakeApplication();
}

// Walks the packets that share one datagram. ProcessPacket returns how far to move on, and 0 ends
// the walk. Whether packets_received has grown tells if anything in it was authentic.
void Core::ProcessDatagram(MutableBytes datagram, const NetAddr& from, TimePoint now) {
  const size_t size_received = datagram.size();
  bytes_received_ += size_received;
  const uint64_t packets_before = stats_.packets_received;
  // Its end as it came, before decryption works on it in place.
  const bool may_be_reset = datagram.size() >= 21;
  std::array<uint8_t, 16> tail_for_reset{};
  if (may_be_reset) CopyBytes(tail_for_reset, ByteView(datagram).last(16));
  bool first = true;
  while (!datagram.empty() && !finished_) {
    const size_t size = ProcessPacket(datagram, from, now, first);
    if (size == 0) break;
    datagram = datagram.subspan(size);
    first = false;
  }
  // Tested after the packets, so the datagram that caused a move in MovePeer already counts for
  // the new address.
  if (path_check_ && from == peer_) path_check_->received += size_received;
  if (stats_.packets_received != packets_before) {
    last_received_ = now;
    // Cleared so that OnPacketSent notes the time of the next ack-eliciting packet as the first
    // since we heard from the peer.
    last_eliciting_sent_after_receive_ = {};
    return;
  }
  // Nothing in it could be read: it may be the peer saying that it has forgotten us.
  if (may_be_reset && !closing_ && !draining_) {
    for (const PeerConnectionId& id : peer_ids_) {
      if (id.reset_token && crypto::ConstantTimeEqual(*id.reset_token, tail_for_reset)) {
        // The peer lost the connection: what its streams carried stops short, as on a socket
        // that its peer reset.
        Close({kErrStatelessReset, true, 0, "stateless reset"},
              handshake_complete_ ? Error(kErrConnectionReset, std::string(kErrStatelessReset.text))
                                  : kErrStatelessReset,
              false, true);
        return;
      }
    }
  }
}

// Only answers the question and closes nothing. It takes mutex_ itself, unlike the similar check
// in ProcessDatagram, which runs under the lock of OnDatagrams.
bool Core::IsStatelessReset(ByteView datagram) const {
  if (datagram.size() < 21) return false;
  const std::lock_guard lock(mutex_);
  const ByteView tail = datagram.last(16);
  for (const PeerConnectionId& id : peer_ids_) {
    if (id.reset_token && crypto::ConstantTimeEqual(*id.reset_token, tail)) return true;
  }
  return false;
}

// Returns header.size to skip or finish this packet and go on with the next in the datagram, or 0
// to give up the rest. Keys, peer address and received ranges are changed only after the packet
// has been decrypted; the switch of version further down comes earlier, as it is needed to have
// keys at all.
size_t Core::ProcessPacket(MutableBytes packet, const NetAddr& from, TimePoint now, bool first) {
  // All our IDs have the same length.
  auto parsed = ParseHeader(packet, local_ids_.front().id.size());
  if (!parsed) return 0;
  const PacketHeader header = *parsed;
  if (header.type == PacketType::kVersionNegotiation) {
    if (is_client() && first) ProcessVersionNegotiation(header);
    return 0;
  }
  if (header.type == PacketType::kRetry) {
    if (is_client() && first) ProcessRetry(header, packet);
    return 0;
  }
  // The header of an unknown version cannot be relied on to say where the packet ends, so the rest
  // of the datagram goes too.
  if (header.type != PacketType::kOneRtt && !IsKnownVersion(header.version)) return 0;
  // Later packets of a datagram must be for the same connection.
  if (!first && header.dcid.size() != 0 &&
      !std::any_of(local_ids_.begin(), local_ids_.end(),
                   [&](const LocalConnectionId& id) { return Same(id.id, header.dcid); }) &&
      !(is_client() ? false : Same(settings_.original_dcid, header.dcid))) {
    return 0;
  }
  if (header.type != PacketType::kOneRtt && header.version != version_) {
    // The server may move us to another version that we offered, before we hear anything else.
    const bool offered = std::find(config_.versions.begin(), config_.versions.end(),
                                   header.version) != config_.versions.end();
    // Only a client that has not yet accepted a packet may change, only on an Initial, and only to
    // a version in its own list. Any other packet of a foreign version is skipped.
    if (!is_client() || version_settled_ || !offered || header.type != PacketType::kInitial) {
      return header.size;
    }
    version_ = header.version;
    // Initial secrets depend on both the version and the destination id, so both directions are
    // derived again before this packet is opened.
    const InitialSecrets secrets = DeriveInitialSecrets(version_, initial_dcid_);
    spaces_[kInitialLevel].read = *PacketKeys::New(version_, InitialSuite(), secrets.server);
    spaces_[kInitialLevel].write = *PacketKeys::New(version_, InitialSuite(), secrets.client);
  }
  const bool zero_rtt = header.type == PacketType::kZeroRtt;
  const Level level = LevelOf(header.type);
  Space& space = spaces_[level];
  if (space.discarded) return header.size;
  // Tokens in Initial packets go from client to server only; one that comes to a client with a
  // token is dropped.
  if (is_client() && header.type == PacketType::kInitial && !header.token.empty()) {
    return header.size;
  }
  // A client takes no 0-RTT; a server once it has heard 1-RTT, or where it refused it.
  if (zero_rtt && (is_client() || (!zero_rtt_keys_ && read_level_ == kApplicationLevel))) {
    return header.size;
  }
  if (zero_rtt ? !zero_rtt_keys_ : !space.read) {
    // Kept only if keys may still come: the level lies above the one we read now, or it is 0-RTT
    // whose keys are not there yet. The copy is needed because the datagram's memory belongs to
    // the caller. InstallEarlyKeys takes such packets out again.
    if (undecryptable_.size() < kMaxUndecryptable && (level > read_level_ || zero_rtt)) {
      undecryptable_.emplace_back(level, ToBytes(ByteView(packet).first(header.size)));
    }
    return header.size;
  }
  PacketKeys& keys = zero_rtt ? *zero_rtt_keys_ : *space.read;

  const MutableBytes whole = packet.first(header.size);
  // Removes the header protection in place. Until then the low bits of the first byte and the
  // packet number are masked, so key phase, reserved bits and number can be read only afterwards.
  auto pn_size = UnmaskHeader(*keys.header, whole, header.pn_offset);
  if (!pn_size) return header.size;
  const size_t header_size = header.pn_offset + *pn_size;
  if (header_size + kTagSize > whole.size()) return header.size;
  uint64_t truncated = 0;
  // Big-endian: the bytes 0x01 0x02 give 258. The next step widens this to the full number nearest
  // to what is expected, so a single byte 0xf0 after 1000 means 1008.
  for (size_t i = 0; i < *pn_size; ++i) truncated = (truncated << 8) | whole[header.pn_offset + i];
  const uint64_t pn = DecodePacketNumber(space.largest_received, truncated, *pn_size);

  PacketCipher* cipher = &keys.cipher;
  bool next_phase = false;
  if (header.type == PacketType::kOneRtt) {
    auto chosen = ChooseReadCipher((whole[0] & 0x04) != 0, pn, next_phase);
    if (!chosen) return header.size;
    cipher = *chosen;
  }
  // The unmasked header is authenticated along with the payload, and the full packet number goes
  // into the nonce. A wrongly widened number therefore fails here like a damaged packet.
  auto plain = cipher->Open(whole.subspan(header_size), pn, whole.first(header_size));
  if (!plain) return header.size;  // a forgery or damage: only this packet goes
  const uint8_t reserved = header.type == PacketType::kOneRtt ? 0x18 : 0x0c;
  // Judged only after decryption, since before it anyone could have set these bits. A peer whose
  // authentic packet has them set breaks the protocol, hence a fault and not a skipped packet.
  if ((whole[0] & reserved) != 0) {
    Fault(Violation(TransportCode::kProtocolViolation, "reserved bits set").value());
    return 0;
  }
  // Duplicates end here, before any frame takes effect twice. Below received_floor the ranges have
  // been forgotten, so a new packet there cannot be told from a repeated one and is dropped as
  // well.
  if (pn < space.received_floor || space.received.Contains(pn)) return header.size;
  // The client sends no 0-RTT once it has 1-RTT keys, and what is late of it comes again.
  if (!is_client() && header.type == PacketType::kOneRtt) zero_rtt_keys_.reset();
  stats_.packets_received++;
  stats_.bytes_received += header.size;

  // The phase turns only after the packet opened with the next keys, so a flipped bit in a forged
  // packet changes nothing. The old read cipher is kept for three probe time-outs for packets that
  // were overtaken.
  if (next_phase) {
    // The peer moved to the next keys; ours follow before anything is acknowledged.
    previous_read_ = std::move(space.read->cipher);
    space.read->cipher = std::move(*next_read_);
    next_read_ = *space.read->cipher.Next();
    read_phase_ = !read_phase_;
    read_phase_first_pn_ = pn;
    previous_read_discard_ = now + 3 * Pto(true);
    // The phases are equal here if we began the update and the peer has now followed; then our
    // write keys have moved already. If they differ, the peer began it and we follow.
    if (write_phase_ != read_phase_) {
      // Not while the sender seals its last turn's packets, of the old phase, with them.
      const std::lock_guard sealing(seal_mutex_);
      space.write->cipher = *space.write->cipher.Next();
      write_phase_ = read_phase_;
      // OnAck takes an acknowledgement from this number on as proof that the peer has the new
      // keys.
      write_phase_first_pn_ = space.next_pn;
      key_update_acked_ = false;
      key_updates_++;
      packets_under_key_ = 0;
    }
  }

  if (is_client() && header.type == PacketType::kInitial && !version_settled_) {
    // The server's id replaces the one that we made up.
    peer_ids_.front().id = ToBytes(header.scid);
  }
  // Once the server's id is taken, its long-header packets have to keep carrying it; others are
  // skipped without processing their frames.
  if (header.type != PacketType::kOneRtt && is_client() &&
      !Same(peer_ids_.front().id, header.scid)) {
    return header.size;
  }
  version_settled_ = true;
  // Only someone who received our Initial packets can send a valid Handshake packet, so the
  // client's address is proven. Initial keys have no further use at the server after that.
  if (!is_client() && level == kHandshakeLevel) {
    address_validated_ = true;
    if (!spaces_[kInitialLevel].discarded) DiscardLevel(kInitialLevel);
  }
  if (!is_client() && !(peer_ == from)) {
    // The client's address changed: NAT rebinding, or a move of its own. We follow only where
    // moving is allowed, and only for the newest packet.
    if (config_.migration && static_cast<int64_t>(pn) > space.largest_received &&
        handshake_confirmed_) {
      MovePeer(from, now);
    } else if (!config_.migration) {
      // Without migration a client is heard only at the address it started from. With migration
      // on, an older or too early packet from elsewhere is still processed, but does not move the
      // peer.
      return header.size;
    }
  }

  bool ack_eliciting = false;
  // Done before the number is recorded, so a packet whose frames are faulty is not acknowledged.
  if (Status status = ProcessFrames(level, header.type, *plain, now, ack_eliciting); !status) {
    Fault(status.error());
    return 0;
  }
  space.received.Add(pn, pn + 1);
  // Bounds the memory that gaps can take. With 65 ranges the lowest is dropped, and the floor
  // rises to the start of the lowest one kept, so that the dropped numbers are not accepted again.
  if (space.received.size() > kReceivedRangesKept) {
    space.received.KeepHighest(kReceivedRangesKept);
    space.received_floor = space.received.ranges().begin()->first;
  }
  space.received_since_ack = true;
  if (static_cast<int64_t>(pn) > space.largest_received) {
    space.largest_received = static_cast<int64_t>(pn);
    space.largest_received_time = now;
  }
  if (ack_eliciting) {
    space.ack_pending = true;
    space.unacked_eliciting++;
    // An acknowledgement goes at once during the handshake, for every second ack-eliciting packet,
    // and for one that came late: with 10 as the largest, packet 8 does not wait. Otherwise it may
    // wait 20 ms for company; the minimum below keeps an earlier deadline.
    const bool at_once = level != kApplicationLevel || space.unacked_eliciting >= 2 ||
                         static_cast<int64_t>(pn) != space.largest_received;
    const TimePoint deadline = at_once ? now : now + std::chrono::milliseconds(20);
    space.ack_deadline = std::min(space.ack_deadline, deadline);
  }
  return header.size;
}

// Picks a cipher by phase bit and number without changing any key. If the current phase began at
// 500, packet 498 with the other bit gets the previous keys, 498 with the current bit is refused,
// and 510 with the other bit is tried with the next keys. Only when that opens does ProcessPacket
// act on next_phase.
Result<PacketCipher*> Core::ChooseReadCipher(bool key_phase, uint64_t pn, bool& next_phase) {
  Space& space = spaces_[kApplicationLevel];
  const bool older = previous_read_.has_value() && pn < read_phase_first_pn_;
  if (key_phase == read_phase_) {
    if (older) return Fail("quic: packet of the current phase below its first");
    return &space.read->cipher;
  }
  if (older) return &*previous_read_;
  if (!handshake_confirmed_ || !next_read_) return Fail("quic: key update before confirmation");
  next_phase = true;
  return &*next_read_;
}

// A client follows one Retry at most, and only before it has accepted a packet from the server.
// Each false leaves the connection as it was.
bool Core::ProcessRetry(const PacketHeader& header, ByteView packet) {
  if (retried_ || version_settled_ || header.version != version_ || header.token.empty()) {
    return false;
  }
  if (Same(header.scid, peer_ids_.front().id)) return false;
  const ByteView body = packet.first(packet.size() - 16);
  // The tag covers the destination id that we made up for our first packet, so a Retry from
  // someone who has not seen that packet fails the comparison. It has to be computed before
  // peer_ids_ is overwritten below.
  const auto tag = RetryIntegrityTag(version_, peer_ids_.front().id, body);
  if (!crypto::ConstantTimeEqual(tag, packet.last(16))) return false;
  retried_ = true;
  settings_.retry_scid = ToBytes(header.scid);
  settings_.token = ToBytes(header.token);
  peer_ids_.front().id = ToBytes(header.scid);
  initial_dcid_ = ToBytes(header.scid);
  const InitialSecrets secrets = DeriveInitialSecrets(version_, initial_dcid_);
  Space& space = spaces_[kInitialLevel];
  space.read = *PacketKeys::New(version_, InitialSuite(), secrets.server);
  space.write = *PacketKeys::New(version_, InitialSuite(), secrets.client);
  // Everything that was sent goes again, under the new keys and with the token.
  for (auto& [pn, sent] : space.sent) {
    for (const SentFrame& frame : sent.frames) OnFrameLost(kInitialLevel, frame);
  }
  // Cleared after the frames are back in line. The next packet number stays as it is, because
  // numbers go on counting after a Retry.
  space.sent.clear();
  space.eliciting_in_flight = 0;
  pto_count_ = 0;
  return true;
}

void Core::ProcessVersionNegotiation(const PacketHeader& header) {
  if (version_settled_ || !settings_.negotiation_versions.empty()) return;
  // A genuine answer echoes the id that we sent as our source. Anything else is ignored.
  if (!Same(header.dcid, local_ids_.front().id)) return;
  std::vector<uint32_t> offered;
  ByteReader reader(header.versions);
  while (reader.remaining() >= 4 && offered.size() < 64) {
    const uint32_t version = *reader.U32();
    if (version == version_) return;  // a forgery: the server does speak ours
    offered.push_back(version);
  }
  // Setting this also makes OnDatagrams stop reading the rest of its batch.
  version_negotiation_ = offered;
  Close({kErrNoCompatibleVersion, true, 0, "version negotiation"}, Error(kErrNoCompatibleVersion),
        false, true);
}

// Applies the frames in order and stops at the first fault; effects of the frames before it
// remain, as the caller then closes the connection. ack_eliciting is gathered over all frames
// read, including those that a closing or draining end otherwise ignores.
Status Core::ProcessFrames(Level level, PacketType type, ByteView payload, TimePoint now,
                           bool& ack_eliciting) {
  if (payload.empty()) return Violation(TransportCode::kProtocolViolation, "packet without frames");
  ByteReader reader(payload);
  while (!reader.empty()) {
    const Frame frame = TRY(ReadFrame(reader));
    if (level != kApplicationLevel && !AllowedBeforeHandshake(frame)) {
      return Violation(TransportCode::kProtocolViolation, "frame not allowed at this level");
    }
    if (type == PacketType::kZeroRtt &&
        (std::holds_alternative<AckFrame>(frame) || std::holds_alternative<CryptoFrame>(frame) ||
         std::holds_alternative<NewTokenFrame>(frame) ||
         std::holds_alternative<PathResponseFrame>(frame) ||
         std::holds_alternative<HandshakeDoneFrame>(frame))) {
      return Violation(TransportCode::kProtocolViolation, "frame not allowed in 0-RTT");
    }
    ack_eliciting = ack_eliciting || IsAckEliciting(frame);
    // What the calls on the whole connection wait for; the streams' frames wake their own.
    if (std::holds_alternative<CryptoFrame>(frame) ||
        std::holds_alternative<MaxStreamsFrame>(frame) ||
        std::holds_alternative<DatagramFrame>(frame) ||
        std::holds_alternative<HandshakeDoneFrame>(frame) ||
        std::holds_alternative<ConnectionCloseFrame>(frame)) {
      app_event_ = true;
    }
    if (draining_) continue;
    if (closing_) {
      // A closing end only answers with its close, which the sender repeats.
      if (std::holds_alternative<ConnectionCloseFrame>(frame)) {
        OnConnectionClose(std::get<ConnectionCloseFrame>(frame));
      }
      close_pending_ = true;
      continue;
    }
    Status status = std::visit(
        [&](const auto& f) -> Status {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, AckFrame>) {
            return OnAck(level, f, now);
          } else if constexpr (std::is_same_v<T, CryptoFrame>) {
            return OnCrypto(level, f);
          } else if constexpr (std::is_same_v<T, StreamFrame>) {
            return OnStream(f);
          } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
            return OnResetStream(f);
          } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
            return OnStopSending(f);
          } else if constexpr (std::is_same_v<T, MaxDataFrame>) {
            // Frames may overtake each other, so a limit only rises: 5000 followed by a late 3000
            // stays 5000. The same holds for the stream counts below.
            send_max_data_ = std::max(send_max_data_, f.maximum);
          } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
            return OnMaxStreamData(f);
          } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
            uint64_t& limit = local_limit_[f.bidi ? 0 : 1];
            limit = std::max(limit, f.maximum);
          } else if constexpr (std::is_same_v<T, NewConnectionIdFrame>) {
            return OnNewConnectionId(f);
          } else if constexpr (std::is_same_v<T, RetireConnectionIdFrame>) {
            return OnRetireConnectionId(f);
          } else if constexpr (std::is_same_v<T, PathChallengeFrame>) {
            // One slot only: a second challenge before the answer has gone replaces the first.
            path_response_ = f.data;
          } else if constexpr (std::is_same_v<T, PathResponseFrame>) {
            OnPathResponse(f);
          } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
            OnConnectionClose(f);
          } else if constexpr (std::is_same_v<T, HandshakeDoneFrame>) {
            return OnHandshakeDone();
          } else if constexpr (std::is_same_v<T, NewTokenFrame>) {
            if (!is_client()) {
              return Violation(TransportCode::kProtocolViolation, "NEW_TOKEN from a client");
            }
          } else if constexpr (std::is_same_v<T, DatagramFrame>) {
            if (!config_.datagrams) {
              return Violation(TransportCode::kProtocolViolation, "unexpected DATAGRAM frame");
            }
            // DATAGRAM frames are not sent again, so giving up the oldest is a loss the
            // application has to reckon with anyway. The copy below is needed because the payload
            // lives only as long as this packet.
            if (datagrams_in_.size() >= kMaxDatagramsIn) datagrams_in_.pop_front();
            datagrams_in_.push_back(Buffer::CopyOf(f.data));
          }
          return {};
        },
        frame);
    TRY(status);
  }
  return {};
}

// Puts handshake bytes in order: in_ready holds what is contiguous up to in_offset, in_pending
// what lies beyond a gap. With in_offset at 100, a frame of 30 bytes at 90 loses its first 10,
// adds 20 and moves in_offset to 120.
Status Core::OnCrypto(Level level, const CryptoFrame& frame) {
  CryptoStream& crypto = spaces_[level].crypto;
  uint64_t offset = frame.offset;
  ByteView data = frame.data;
  const uint64_t end = offset + data.size();
  if (end <= crypto.in_offset) return {};
  if (end - crypto.in_offset > kMaxCryptoBuffer) {
    return Violation(TransportCode::kCryptoBufferExceeded, "too much handshake data ahead");
  }
  if (offset < crypto.in_offset) {
    data = data.subspan(crypto.in_offset - offset);
    offset = crypto.in_offset;
  }
  if (offset == crypto.in_offset) {
    Append(crypto.in_ready, data);
    crypto.in_offset = end;
    while (!crypto.in_pending.empty() && crypto.in_pending.begin()->first <= crypto.in_offset) {
      auto first = crypto.in_pending.begin();
      const uint64_t piece_end = first->first + first->second.size();
      // Pieces may overlap what has arrived since. With in_offset at 120, a piece of 30 bytes at
      // 110 adds its last 20; one that ends at or below 120 is erased without adding anything.
      if (piece_end > crypto.in_offset) {
        Append(crypto.in_ready, ByteView(first->second).subspan(crypto.in_offset - first->first));
        crypto.in_offset = piece_end;
      }
      crypto.in_pending_size -= first->second.size();
      crypto.in_pending.erase(first);
    }
  } else {
    // Of two pieces at the same offset the longer is kept, and only the difference is counted.
    // Pieces at different offsets may overlap and are counted in full, which is why their sum
    // needs a limit besides the one on distance.
    Bytes& piece = crypto.in_pending[offset];
    if (piece.size() < data.size()) {
      crypto.in_pending_size += data.size() - piece.size();
      piece = ToBytes(data);
    }
    if (crypto.in_pending_size > kMaxCryptoBuffer) {
      return Violation(TransportCode::kCryptoBufferExceeded, "too much handshake data ahead");
    }
  }
  if (crypto.in_ready.size() > kMaxCryptoBuffer) {
    return Violation(TransportCode::kCryptoBufferExceeded, "handshake data not taken");
  }
  // Until the handshake is complete the bytes stay in in_ready for it to take.
  if (level == kApplicationLevel && handshake_complete_) return TakeTickets();
  return {};
}

Status Core::TakeTickets() {
  // After the handshake only tickets may come.
  Bytes& ready = spaces_[kApplicationLevel].crypto.in_ready;
  while (ready.size() >= tls::kMessageHeaderSize) {
    // A TLS message has one byte of type and three of length: 04 00 01 00 announces 256 bytes, 260
    // with the header. An incomplete message stays in the buffer until more arrives.
    const size_t size = (size_t{ready[1]} << 16) | (size_t{ready[2]} << 8) | ready[3];
    if (ready.size() < tls::kMessageHeaderSize + size) break;
    if (ready[0] != static_cast<uint8_t>(tls::MessageType::kNewSessionTicket)) {
      return Violation(TransportCode::kCryptoError, "unexpected message after the handshake");
    }
    const Bytes message(ready.begin(), ready.begin() + tls::kMessageHeaderSize + size);
    ready.erase(ready.begin(), ready.begin() + tls::kMessageHeaderSize + size);
    TRY(OnTicket(message));
  }
  return {};
}

Status Core::OnNewConnectionId(const NewConnectionIdFrame& frame) {
  for (const PeerConnectionId& known : peer_ids_) {
    // A repeated frame is harmless if it names the same id; the same sequence number with another
    // id is an error.
    if (known.sequence == frame.sequence) {
      if (!Same(known.id, frame.connection_id)) {
        return Violation(TransportCode::kProtocolViolation, "connection id sequence reused");
      }
      return {};
    }
  }
  if (frame.sequence < peer_retire_prior_to_) {
    // Retired already: said again, once, however often the peer repeats it.
    if (std::find(retire_pending_.begin(), retire_pending_.end(), frame.sequence) ==
            retire_pending_.end() &&
        retire_pending_.size() < kMaxPeerIds * 4) {
      retire_pending_.push_back(frame.sequence);
    }
    return {};
  }
  // Added before older ids are retired, and counted only afterwards. With ids 0 to 3 held, a frame
  // for 4 that retires those below 2 makes five for a moment, then three, which is within the
  // limit.
  peer_ids_.push_back({frame.sequence, ToBytes(frame.connection_id), frame.reset_token});
  if (frame.retire_prior_to > peer_retire_prior_to_) {
    peer_retire_prior_to_ = frame.retire_prior_to;
    for (auto it = peer_ids_.begin(); it != peer_ids_.end();) {
      if (it->sequence < peer_retire_prior_to_) {
        retire_pending_.push_back(it->sequence);
        it = peer_ids_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (peer_ids_.size() > kMaxPeerIds) {
    return Violation(TransportCode::kConnectionIdLimitError, "too many connection ids");
  }
  return {};
}

Status Core::OnRetireConnectionId(const RetireConnectionIdFrame& frame) {
  if (frame.sequence >= next_local_sequence_) {
    return Violation(TransportCode::kProtocolViolation, "retiring an id never issued");
  }
  for (auto it = local_ids_.begin(); it != local_ids_.end(); ++it) {
    if (it->sequence != frame.sequence) continue;
    // The last id is kept even if the peer retires it, since ProcessPacket relies on local_ids_
    // having a front element.
    if (local_ids_.size() == 1) break;
    // Comes before the erase, which destroys the id that the registry is asked to remove.
    if (const auto registry = settings_.registry.lock()) registry->Unregister(it->id);
    local_ids_.erase(it);
    IssueConnectionIds();
    break;
  }
  return {};
}

void Core::OnConnectionClose(const ConnectionCloseFrame& frame) {
  CloseReason reason{frame.application ? kErrApplicationClose : kErrTransport, true, frame.code,
                     std::string(AsText(frame.reason))};
  // This range of transport codes carries a TLS alert in its low byte: 0x128 becomes alert 40. The
  // text below still shows the full code from the frame.
  if (!frame.application && frame.code >= 0x100 && frame.code <= 0x1ff) {
    reason.kind = kErrTlsAlert;
    reason.code = frame.code - 0x100;
  }
  std::string text = fmt::format("{}: {:#x} {}", reason.kind.text, frame.code, reason.reason);
  // A peer that broke the connection off for a fault cut short what its streams carried, as a
  // socket's peer does with a reset; one that closed it with NO_ERROR, or its application, ended
  // it.
  const bool broken_off = !frame.application && frame.code != 0 && handshake_complete_;
  Error error = broken_off ? Error(kErrConnectionReset, std::move(text))
                           : Error(reason.kind, std::move(text));
  draining_ = true;
  Close(std::move(reason), std::move(error), false, false);
}

void Core::MovePeer(const NetAddr& to, TimePoint now) {
  // Back to the address that was checked before: nothing to prove again.
  if (path_check_ && path_check_->previous == to) {
    peer_ = to;
    path_check_.reset();
    return;
  }
  PathCheck check;
  check.challenge = platform::RandomArray<8>();
  check.retry = now + Pto(false);
  check.give_up = now + 3 * PathCheckPeriod();
  // Remains the last address that was proven, even over several moves: going from A to B and on to
  // C before B has answered leaves A here, so a return to A needs no new check.
  check.previous = path_check_ ? path_check_->previous : peer_;
  path_check_ = check;
  peer_ = to;
}

void Core::OnPathResponse(const PathResponseFrame& frame) {
  // The challenge is random, so repeating it shows that the peer receives at the new address. With
  // the check gone, that address becomes the one a later move starts from.
  if (path_check_ && crypto::ConstantTimeEqual(frame.data, path_check_->challenge)) {
    path_check_.reset();
  }
}

Status Core::OnHandshakeDone() {
  if (!is_client())
    return Violation(TransportCode::kProtocolViolation, "HANDSHAKE_DONE from a client");
  ConfirmHandshake();
  return {};
}

}  // namespace kestrune::quic
