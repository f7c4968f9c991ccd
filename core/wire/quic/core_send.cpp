// Sending: which packets a datagram carries, what goes in them, and the timers that decide when.
#include "core/wire/quic/core.h"

#include "core/wire/quic/varint.h"

namespace kestrune::quic {
namespace {

constexpr size_t kMinInitialDatagram = 1200;
constexpr size_t kMaxAckRangesSent = 32;
constexpr uint64_t kKeyUpdateAfterPackets = uint64_t{1} << 22;
constexpr Duration kRecheck = std::chrono::milliseconds(50);

// Runs of datagrams of one size, and a shorter one that may end a run, go in one call, as they
// lie in the buffer, from `local` where it is an address.
void Send(PacketStream& packets, const Datagrams& datagrams, const NetAddr& peer,
          const IpAddr& local) {
  const std::vector<size_t>& sizes = datagrams.sizes;
  const ByteView all = datagrams.bytes.view();
  size_t offset = 0;
  for (size_t i = 0; i < sizes.size();) {
    const size_t size = sizes[i];
    // What a system takes in one call: 64 datagrams, and 65000 bytes.
    const size_t kMaxRun = std::clamp<size_t>(65000 / std::max<size_t>(size, 1), 1, 64);
    size_t end = i + 1;
    size_t length = size;
    while (end < sizes.size() && end - i < kMaxRun && sizes[end] == size) length += sizes[end++];
    if (end < sizes.size() && end - i < kMaxRun && sizes[end] < size) length += sizes[end++];
    if (end - i == 1) {
      (void)packets.WriteFrom(all.subspan(offset, length), peer, local);
    } else {
      (void)packets.WriteSegments(all.subspan(offset, length), size, peer, local);
    }
    offset += length;
    i = end;
  }
}

// Outside the connection's lock: what was built under it never moves, and the keys are held.
void Seal(Datagrams& datagrams) {
  for (const Datagrams::Unsealed& packet : datagrams.unsealed) {
    const MutableBytes whole = datagrams.bytes.span().subspan(packet.at, packet.size);
    datagrams.keys->cipher.Seal(whole.subspan(packet.header_size), packet.pn,
                                whole.first(packet.header_size));
    MaskHeader(*datagrams.keys->header, whole, packet.pn_offset, packet.pn_size);
  }
}

PacketType TypeOf(Level level) {
  return level == kInitialLevel     ? PacketType::kInitial
         : level == kHandshakeLevel ? PacketType::kHandshake
                                    : PacketType::kOneRtt;
}

}  // namespace

void Core::SendLoop() {
  const CancelHook hook(group_context_, [this] { send_signal_.NotifyAll(); });
  Lock lock(mutex_);
  while (!finished_) {
    if (group_context_.IsDone()) {
      Close({kErrApplicationClose, false, 0, ""}, Error(kErrClosed), false, true);
      break;
    }
    const TimePoint now = Clock();
    OnTimers(now);
    if (finished_) break;
    if (holding_hello_) {
      send_signal_.WaitOnce(lock, SystemTime(idle_deadline_));
      continue;
    }
    Datagrams datagrams = BuildDatagrams(now, 32, true);
    // The streams that what arrived or went since the last turn concerns are woken here, once
    // each: the reader of the packet stream, on this loop, comes back to this task between its
    // runs of datagrams.
    std::vector<std::shared_ptr<Condition>> wakes = TakeStreamWakes();
    if (!datagrams.empty() || !wakes.empty()) {
      const NetAddr peer = peer_;
      const PacketStreamPtr packets = settings_.packets;
      const bool wake_application = std::exchange(app_event_, false);
      in_send_ = true;
      // Sealing was more than half of the sender's time under the lock: the readers, writers and
      // acknowledgements that wait on it go on meanwhile.
      std::unique_lock sealing(seal_mutex_, std::defer_lock);
      if (datagrams.keys != nullptr) sealing.lock();
      lock.unlock();
      // Nothing in between yields: a task of this thread that took the lock and then seal_mutex_
      // would wait for ever.
      if (sealing) {
        Seal(datagrams);
        sealing.unlock();
      }
      if (wake_application) WakeApplication();
      Notify(wakes);
      if (!datagrams.empty()) Send(*packets, datagrams, peer, settings_.local);
      lock.lock();
      in_send_ = false;
      continue;
    }
    send_signal_.WaitOnce(lock, SystemTime(NextTimer()));
  }
  const bool release_packets = is_client() && !version_negotiation_;
  const std::vector<LocalConnectionId> ids = local_ids_;
  WakeAllStreams();
  lock.unlock();
  if (release_packets) settings_.packets->Close();
  if (const auto registry = settings_.registry.lock()) {
    for (const LocalConnectionId& id : ids) registry->Unregister(id.id);
    registry->Unregister(settings_.original_dcid);
  }
  WakeApplication();
  // The connection's context ends with it; its other tasks see that and end too.
  group_.Cancel();
}

void Core::FlushClose() {
  Datagrams datagrams;
  PacketStreamPtr packets;
  NetAddr peer;
  {
    const std::lock_guard lock(mutex_);
    // A close that the sender has taken but not yet written may meet the socket already closed
    // by the caller: one goes from here as well.
    if (closing_ && in_send_) close_pending_ = true;
    if (!close_pending_ || finished_ || holding_hello_) return;
    const std::lock_guard sealing(seal_mutex_);
    datagrams = BuildDatagrams(Clock(), 1, false);
    packets = settings_.packets;
    peer = peer_;
  }
  Send(*packets, datagrams, peer, settings_.local);
}

bool Core::HasControlWork() const {
  if (path_check_ && path_check_->challenge_pending) return true;
  if (handshake_done_pending_ || max_data_pending_ || path_response_ || !retire_pending_.empty() ||
      keep_alive_pending_ || max_streams_pending_[0] || max_streams_pending_[1] ||
      streams_blocked_pending_[0] || streams_blocked_pending_[1]) {
    return true;
  }
  if (std::any_of(local_ids_.begin(), local_ids_.end(),
                  [](const LocalConnectionId& id) { return !id.announced; })) {
    return true;
  }
  if (!stream_windows_pending_) return false;
  stream_windows_pending_ =
      std::any_of(send_queue_.begin(), send_queue_.end(), [this](StreamId id) {
        const StreamState* stream = FindStream(id);
        return stream != nullptr && stream->max_stream_data_pending;
      });
  return stream_windows_pending_;
}

bool Core::CongestionAllows() const {
  return controller_->CanSend(static_cast<ByteCount>(app_bytes_in_flight_));
}

bool Core::HasWork(Level level, TimePoint now) const {
  const Space& space = spaces_[level];
  const bool zero_rtt = level == kApplicationLevel && SendsZeroRtt();
  if (space.discarded || !(space.write || zero_rtt)) return false;
  if (close_pending_)
    return level == write_level_ ||
           (level == kInitialLevel && !is_client() && !spaces_[kHandshakeLevel].write);
  if (closing_ || draining_) return false;
  if (space.ack_pending && space.ack_deadline <= now) return true;
  if (probes_pending_ > 0 && probe_level_ == level) return true;
  const CryptoStream& crypto = space.crypto;
  if (crypto.out_sent < crypto.out.size() || !crypto.out_lost.empty()) return true;
  if (level != kApplicationLevel) return false;
  if (is_client() && !handshake_complete_ && !zero_rtt) return false;
  if (HasControlWork()) return true;
  if (!CongestionAllows()) return false;
  if (!datagrams_out_.empty() || !send_queue_.empty()) return true;
  return config_.mtu_discovery && handshake_confirmed_ && !mtu_search_done_ &&
         mtu_probe_size_ == 0 && path_mtu_ < config_.max_packet_size && send_queue_.empty();
}

Datagrams Core::BuildDatagrams(TimePoint now, size_t max, bool seal_later) {
  Datagrams datagrams;
  datagrams.bytes = Buffer(max * config_.max_packet_size);
  datagrams.bytes.Truncate(0);
  if (seal_later && spaces_[kApplicationLevel].write) {
    datagrams.keys = &*spaces_[kApplicationLevel].write;
  }
  if (close_pending_ && !std::exchange(close_attempted_, true)) {
    // The closing period runs from the close's first going out, so that it is there to be sent
    // again to a peer that did not hear it.
    close_deadline_ = std::max(close_deadline_, now + 3 * Pto(false));
  }
  while (datagrams.sizes.size() < max) {
    bool work[kLevels];
    bool any = false;
    for (size_t i = 0; i < kLevels; ++i) any |= work[i] = HasWork(static_cast<Level>(i), now);
    if (!any) break;
    // Pacing holds back the application's data only; control frames go at once.
    if (!work[kInitialLevel] && !work[kHandshakeLevel] && !close_pending_ &&
        !spaces_[kApplicationLevel].ack_pending && probes_pending_ == 0 && !HasControlWork()) {
      const TimePoint at = controller_->TimeUntilSend(static_cast<ByteCount>(app_bytes_in_flight_));
      if (at > now) break;
    }
    size_t limit = path_mtu_;
    if (!is_client() && !address_validated_) {
      const uint64_t allowed = 3 * bytes_received_;
      if (bytes_sent_ >= allowed) break;
      limit = std::min<size_t>(limit, allowed - bytes_sent_);
      if (limit < kMinInitialDatagram && work[kInitialLevel]) break;
    }
    if (path_check_) {
      const uint64_t room = PathRoom();
      if (room == 0) break;
      limit = std::min<size_t>(limit, room);
    }
    const size_t base = datagrams.bytes.size();
    bool has_initial = false;
    bool any_built = false;
    for (size_t i = 0; i < kLevels; ++i) {
      if (!work[i]) continue;
      const auto level = static_cast<Level>(i);
      bool later = false;
      for (size_t j = i + 1; j < kLevels; ++j) later = later || work[j];
      // A client's answer to a path challenge, and the PING of a move, fill a datagram as an
      // Initial does: the path is shown to carry that much, and a server still proving the
      // address may send three times as much to it.
      const bool proof = level == kApplicationLevel && is_client() &&
                         (path_response_.has_value() || padded_ping_pending_);
      const bool pad = (has_initial || level == kInitialLevel || proof) && !later;
      const bool probe = probes_pending_ > 0 && probe_level_ == level;
      if (BuildPacket(level, datagrams, base, limit, now, probe, pad)) {
        any_built = true;
        if (proof) padded_ping_pending_ = false;
        if (level == kInitialLevel) has_initial = true;
        if (probe) probes_pending_--;
        if (level == kHandshakeLevel && is_client() && !spaces_[kInitialLevel].discarded) {
          DiscardLevel(kInitialLevel);
        }
      }
      if (close_pending_) break;
    }
    if (close_pending_ && any_built) {
      close_pending_ = false;
    }
    if (!any_built) break;
    const size_t size = datagrams.bytes.size() - base;
    bytes_sent_ += size;
    if (path_check_) path_check_->sent += size;
    datagrams.sizes.push_back(size);
    if (finished_) break;
  }
  // A sender that waits holds no room.
  if (datagrams.empty()) datagrams.bytes = Buffer();
  if (datagrams.unsealed.empty()) datagrams.keys = nullptr;
  return datagrams;
}

bool Core::BuildPacket(Level level, Datagrams& datagrams, size_t base, size_t limit, TimePoint now,
                       bool probe, bool pad_to_limit) {
  Space& space = spaces_[level];
  Buffer& datagram = datagrams.bytes;
  // What the datagram holds so far.
  const size_t used = datagram.size() - base;
  // A packet is begun only where there is some room for it, but for a challenge to an address
  // being proved, which may have little.
  const bool challenge =
      level == kApplicationLevel && path_check_ && path_check_->challenge_pending;
  if (used + (challenge ? 0 : 64) > limit) return false;
  const size_t pn_size = PacketNumberSize(space.next_pn, space.largest_acked);
  const uint64_t pn = space.next_pn;
  const ByteView dcid_bytes = dcid();
  // Until the handshake is done a client's application data goes in 0-RTT packets.
  const bool zero_rtt = level == kApplicationLevel && SendsZeroRtt();
  if (level == kApplicationLevel && is_client() && !handshake_complete_ && !zero_rtt) return false;
  PacketKeys& keys = zero_rtt ? *zero_rtt_keys_ : *space.write;

  // The header, with a two-byte length that is filled in last.
  ByteWriter& header = packet_header_;
  header.Clear();
  size_t length_at = 0;
  if (level == kApplicationLevel && !zero_rtt) {
    header.U8(0x40 | (write_phase_ ? 0x04 : 0) | static_cast<uint8_t>(pn_size - 1));
    header.Put(dcid_bytes);
  } else {
    const PacketType type = zero_rtt ? PacketType::kZeroRtt : TypeOf(level);
    header.U8(0xc0 | (LongHeaderTypeBits(version_, type) << 4) | static_cast<uint8_t>(pn_size - 1));
    header.U32(version_);
    header.Prefixed(1, dcid_bytes);
    header.Prefixed(1, local_ids_.front().id);
    if (level == kInitialLevel) {
      WriteVarint(header, is_client() ? settings_.token.size() : 0);
      if (is_client()) header.Put(settings_.token);
    }
    length_at = header.size();
    header.U16(0x4000);
  }
  const size_t pn_offset = header.size();
  for (size_t i = pn_size; i-- > 0;) header.U8(static_cast<uint8_t>(pn >> (8 * i)));

  const size_t overhead = header.size() + kTagSize;
  if (used + overhead + 8 > limit) return false;
  const size_t room = limit - used - overhead;

  SentPacket packet;
  packet.time = now;
  ByteWriter& frames = packet_frames_;
  frames.Clear();
  frame_data_.clear();
  frame_data_size_ = 0;
  if (close_pending_) {
    WriteCloseFrame(frames, level);
  } else {
    // A probe for a larger path carries a PING and padding alone, and its loss is no congestion.
    // A path still being proved has no room for one: what it may be sent is too little to waste.
    const bool mtu_probe = level == kApplicationLevel && used == 0 && !probe &&
                           config_.mtu_discovery && handshake_confirmed_ && !mtu_search_done_ &&
                           mtu_probe_size_ == 0 && path_mtu_ < config_.max_packet_size &&
                           !path_check_ && CongestionAllows() && send_queue_.empty();
    if (mtu_probe) {
      mtu_probe_size_ = std::min<size_t>(config_.max_packet_size, path_mtu_ + 100);
      WritePing(frames);
      packet.mtu_probe = true;
      packet.ack_eliciting = true;
    }
    // Acknowledgements go with whatever is sent, whenever something new has arrived.
    if (!mtu_probe && !zero_rtt && !space.received.empty() &&
        (space.ack_pending || space.received_since_ack)) {
      std::vector<AckRange>& ranges = ack_ranges_;
      ranges.clear();
      const auto& all = space.received.ranges();
      for (auto it = all.rbegin(); it != all.rend() && ranges.size() < kMaxAckRangesSent; ++it) {
        ranges.push_back({it->first, it->second - 1});
      }
      const auto delay =
          std::chrono::duration_cast<std::chrono::microseconds>(now - space.largest_received_time);
      WriteAck(frames, ranges, static_cast<uint64_t>(std::max<int64_t>(delay.count(), 0)) >> 3);
      packet.frames.push_back({SentFrame::kAck, false, ranges.front().largest});
      space.ack_pending = false;
      space.received_since_ack = false;
      space.unacked_eliciting = 0;
      space.ack_deadline = kNoDeadline;
    }
    // Handshake data: what was lost, then what is new.
    CryptoStream& crypto = space.crypto;
    while (!crypto.out_lost.empty() && frames.size() + 16 < room) {
      auto first = crypto.out_lost.ranges().begin();
      const uint64_t start = first->first;
      const uint64_t end = std::min<uint64_t>(first->second, start + (room - frames.size() - 16));
      crypto.out_lost.RemoveBelow(end);
      if (crypto.out_acked.Covers(start, end)) continue;
      WriteCrypto(frames, start, ByteView(crypto.out).subspan(start, end - start));
      packet.frames.push_back({SentFrame::kCrypto, false, 0, start, end - start});
    }
    while (crypto.out_sent < crypto.out.size() && frames.size() + 16 < room) {
      const uint64_t start = crypto.out_sent;
      const uint64_t end =
          std::min<uint64_t>(crypto.out.size(), start + (room - frames.size() - 16));
      WriteCrypto(frames, start, ByteView(crypto.out).subspan(start, end - start));
      packet.frames.push_back({SentFrame::kCrypto, false, 0, start, end - start});
      crypto.out_sent = end;
    }
    if (level == kApplicationLevel && !mtu_probe) FillApplicationFrames(frames, room, packet, now);
    const bool eliciting =
        std::any_of(packet.frames.begin(), packet.frames.end(),
                    [](const SentFrame& f) { return f.kind != SentFrame::kAck; }) ||
        packet.mtu_probe;
    if (probe && !eliciting) {
      WritePing(frames);
      packet.ack_eliciting = true;
    }
    packet.ack_eliciting = packet.ack_eliciting || eliciting;
  }
  if (frames.size() == 0) return false;

  // Padding: enough to sample the header, and the whole datagram where it must be.
  size_t payload = FramesSize();
  const size_t minimum = 4 - std::min<size_t>(pn_size, 4);
  if (payload < minimum) payload = minimum;
  if (packet.mtu_probe) payload = mtu_probe_size_ - used - overhead;
  if (pad_to_limit && (is_client() || packet.ack_eliciting)) {
    const size_t target =
        std::max<size_t>(kMinInitialDatagram, std::min(limit, config_.initial_packet_size));
    if (used + overhead + payload < target) payload = target - used - overhead;
  }
  if (payload > FramesSize()) frames.Zeros(payload - FramesSize());
  const size_t packet_size = header.size() + payload + kTagSize;
  const MutableBytes whole = datagram.Extend(packet_size);
  CopyBytes(whole.first(header.size()), header.view());
  if (level != kApplicationLevel || zero_rtt) {
    PutVarint(whole.subspan(length_at, 2), packet_size - pn_offset);
  }
  // The frames, and the data that they left where it lies, are sealed from there into their place
  // in the datagram, in one pass over each byte; or, for the sender to seal once it has let the
  // lock go, copied there, as an acknowledgement meanwhile may drop a stream's chunk and a
  // datagram's goes.
  std::vector<ByteView>& plain = seal_pieces_;
  plain.clear();
  size_t written = 0;
  for (const FrameData& data : frame_data_) {
    plain.push_back(frames.view().subspan(written, data.after - written));
    plain.push_back(data.bytes);
    written = data.after;
  }
  plain.push_back(frames.view().subspan(written));
  if (&keys == datagrams.keys) {
    MutableBytes to = whole.subspan(header.size());
    for (const ByteView piece : plain) {
      CopyBytes(to.first(piece.size()), piece);
      to = to.subspan(piece.size());
    }
    datagrams.unsealed.push_back({static_cast<size_t>(whole.data() - datagram.data()),
                                  header.size(), packet_size, pn_offset, pn_size, pn});
  } else {
    keys.cipher.Seal(whole.subspan(header.size()), plain, pn, whole.first(header.size()));
    MaskHeader(*keys.header, whole, pn_offset, pn_size);
  }
  frame_data_.clear();
  frame_data_size_ = 0;
  datagrams_sealed_.clear();
  space.next_pn++;
  packet.size = static_cast<uint32_t>(packet_size);
  packet.zero_rtt = zero_rtt;
  if (packet.ack_eliciting || !packet.frames.empty())
    OnPacketSent(level, pn, std::move(packet));
  else
    stats_.packets_sent++;
  return true;
}

void Core::FillApplicationFrames(ByteWriter& frames, size_t room, SentPacket& packet,
                                 TimePoint now) {
  const auto fits = [&](size_t size) { return FramesSize() + size <= room; };
  if (handshake_done_pending_ && fits(1)) {
    WriteHandshakeDone(frames);
    packet.frames.push_back({SentFrame::kHandshakeDone});
    handshake_done_pending_ = false;
  }
  if (max_data_pending_ && fits(9)) {
    WriteMaxData(frames, recv_max_data_);
    packet.frames.push_back({SentFrame::kMaxData});
    max_data_pending_ = false;
  }
  for (int kind = 0; kind < 2; ++kind) {
    if (max_streams_pending_[kind] && fits(9)) {
      const uint64_t limit = PeerStreamLimit(kind);
      if (limit > peer_limit_[kind]) peer_limit_[kind] = limit;
      WriteMaxStreams(frames, kind == 0, peer_limit_[kind]);
      packet.frames.push_back({kind == 0 ? SentFrame::kMaxStreamsBidi : SentFrame::kMaxStreamsUni});
      max_streams_pending_[kind] = false;
    }
    if (streams_blocked_pending_[kind] && fits(9)) {
      WriteStreamsBlocked(frames, kind == 0, local_limit_[kind]);
      streams_blocked_pending_[kind] = false;
    }
  }
  for (LocalConnectionId& id : local_ids_) {
    if (id.announced || !fits(48)) continue;
    WriteNewConnectionId(frames, {id.sequence, 0, id.id, id.reset_token});
    packet.frames.push_back({SentFrame::kNewConnectionId, false, id.sequence});
    id.announced = true;
  }
  while (!retire_pending_.empty() && fits(9)) {
    WriteRetireConnectionId(frames, retire_pending_.back());
    packet.frames.push_back({SentFrame::kRetireConnectionId, false, retire_pending_.back()});
    retire_pending_.pop_back();
  }
  if (path_response_ && fits(9)) {
    WritePathResponse(frames, *path_response_);
    path_response_.reset();
  }
  if (path_check_ && path_check_->challenge_pending && fits(9)) {
    WritePathChallenge(frames, path_check_->challenge);
    path_check_->challenge_pending = false;
    packet.ack_eliciting = true;
  }
  if (keep_alive_pending_ && fits(1)) {
    WritePing(frames);
    keep_alive_pending_ = false;
    packet.ack_eliciting = true;
  }
  if (!CongestionAllows()) {
    // The streams' own control frames still go; their data waits for the window.
    for (const StreamId id : send_queue_) {
      StreamState* stream = FindStream(id);
      if (stream == nullptr || !stream->max_stream_data_pending || !fits(17)) continue;
      WriteMaxStreamData(frames, static_cast<uint64_t>(id), stream->recv_max);
      packet.frames.push_back({SentFrame::kMaxStreamData, false, static_cast<uint64_t>(id)});
      stream->max_stream_data_pending = false;
    }
    return;
  }
  while (!datagrams_out_.empty()) {
    Buffer& datagram = datagrams_out_.front();
    if (!fits(datagram.size() + 3)) break;
    WriteDatagramHeader(frames, datagram.size(), false);
    AddFrameData(datagram.view());
    // Kept until the packet is sealed; its storage stays where it is.
    datagrams_sealed_.push_back(std::move(datagram));
    packet.ack_eliciting = true;
    datagrams_out_.pop_front();
  }
  // A sender that waits for room is woken once the queue is half empty, not for every datagram.
  if (datagram_room_wanted_ && datagrams_out_.size() <= kMaxDatagramsOut / 2) {
    datagram_room_wanted_ = false;
    app_event_ = true;
  }

  // Streams take turns: one that sent and has more goes behind those that found no room in this
  // packet, which keep their places at the front. Each is in the queue once (`queued`).
  std::vector<StreamId>& again = requeue_;
  again.clear();
  while (!send_queue_.empty() && fits(32)) {
    const StreamId id = send_queue_.front();
    send_queue_.pop_front();
    StreamState* stream = FindStream(id);
    if (stream == nullptr) continue;
    stream->queued = false;
    bool more = false;
    if (stream->reset_pending) {
      WriteResetStream(frames, {static_cast<uint64_t>(id), *stream->reset_code, stream->send_next});
      packet.frames.push_back({SentFrame::kResetStream, false, static_cast<uint64_t>(id)});
      stream->reset_pending = false;
    }
    if (stream->stop_sending_pending) {
      WriteStopSending(frames, {static_cast<uint64_t>(id), *stream->stop_sending_code});
      packet.frames.push_back({SentFrame::kStopSending, false, static_cast<uint64_t>(id)});
      stream->stop_sending_pending = false;
    }
    if (stream->max_stream_data_pending && fits(17)) {
      WriteMaxStreamData(frames, static_cast<uint64_t>(id), stream->recv_max);
      packet.frames.push_back({SentFrame::kMaxStreamData, false, static_cast<uint64_t>(id)});
      stream->max_stream_data_pending = false;
    }
    if (!stream->reset_code && stream->can_send) {
      // What was lost goes first.
      while (!stream->send_lost.empty() && fits(32)) {
        const auto first = stream->send_lost.ranges().begin();
        const uint64_t start = first->first;
        const size_t overhead = StreamFrameOverhead(static_cast<uint64_t>(id), start, room);
        uint64_t end = std::min<uint64_t>(first->second, start + (room - FramesSize() - overhead));
        // A frame takes its bytes from one chunk; the rest of the range follows in the next.
        ByteView data;
        if (start >= stream->send_base) {
          data = stream->send_buffer.Slice(start - stream->send_base, end - start);
          end = start + data.size();
        }
        stream->send_lost.RemoveBelow(end);
        if (stream->send_acked.Covers(start, end) || start < stream->send_base) continue;
        const bool fin = stream->fin_queued && end == stream->send_end && stream->send_next == end;
        WriteStreamHeader(frames, static_cast<uint64_t>(id), start, end - start, fin, false);
        AddFrameData(data);
        packet.frames.push_back(
            {SentFrame::kStream, fin, static_cast<uint64_t>(id), start, end - start});
        if (fin) stream->fin_sent = true;
        stream->data_sent = data_sent_ = now;
      }
      more = more || !stream->send_lost.empty();
      // Then what is new, as far as both windows allow, a frame for each chunk that it spans.
      bool sent_new = false;
      while (true) {
        const uint64_t credit = send_max_data_ - std::min(sent_data_, send_max_data_);
        const uint64_t allowed = std::min<uint64_t>(stream->send_end, stream->send_max);
        if (stream->send_next >= allowed || credit == 0 || !fits(32)) break;
        const uint64_t start = stream->send_next;
        const size_t overhead = StreamFrameOverhead(static_cast<uint64_t>(id), start, room);
        const ByteView data = stream->send_buffer.Slice(
            start - stream->send_base,
            std::min<uint64_t>({allowed - start, credit, room - FramesSize() - overhead}));
        const uint64_t count = data.size();
        const uint64_t end = start + count;
        const bool fin = stream->fin_queued && end == stream->send_end;
        WriteStreamHeader(frames, static_cast<uint64_t>(id), start, count, fin, false);
        AddFrameData(data);
        packet.frames.push_back({SentFrame::kStream, fin, static_cast<uint64_t>(id), start, count});
        stream->send_next = end;
        sent_data_ += count;
        sent_new = true;
        stream->data_sent = data_sent_ = now;
        if (fin) stream->fin_sent = true;
        if (stream->writer_waiting &&
            2 * (stream->send_end - stream->send_next) <= stream->WriteAllowance()) {
          stream->writer_waiting = false;
          WakeStream(*stream);
        }
      }
      if (!sent_new && stream->fin_queued && !stream->fin_sent &&
          stream->send_next == stream->send_end && fits(24)) {
        WriteStream(frames, static_cast<uint64_t>(id), stream->send_end, {}, true, false);
        packet.frames.push_back(
            {SentFrame::kStream, true, static_cast<uint64_t>(id), stream->send_end, 0});
        stream->fin_sent = true;
      }
      if (stream->send_next < stream->send_end) {
        if (stream->send_next >= stream->send_max) {
          if (!stream->blocked_reported && fits(17)) {
            WriteStreamDataBlocked(frames, static_cast<uint64_t>(id), stream->send_max);
            stream->blocked_reported = true;
          }
        } else if (send_max_data_ > sent_data_) {
          more = true;
        } else if (!data_blocked_reported_ && fits(9)) {
          WriteDataBlocked(frames, send_max_data_);
          data_blocked_reported_ = true;
          more = true;
        } else {
          more = true;
        }
      }
      if (stream->fin_queued && !stream->fin_sent) more = true;
      if (stream->send_max > stream->send_next) stream->blocked_reported = false;
    }
    if (more) {
      stream->queued = true;
      again.push_back(id);
    }
    MaybeForgetStream(*stream);
  }
  if (send_max_data_ > sent_data_) data_blocked_reported_ = false;
  send_queue_.insert(send_queue_.end(), again.begin(), again.end());
}

void Core::WriteCloseFrame(ByteWriter& frames, Level level) const {
  ConnectionCloseFrame frame;
  frame.application = close_application_ && level == kApplicationLevel;
  frame.code = close_application_ && level != kApplicationLevel
                   ? static_cast<uint64_t>(TransportCode::kApplicationError)
                   : close_code_;
  frame.reason = level == kApplicationLevel ? ByteView(close_frame_reason_) : ByteView();
  WriteConnectionClose(frames, frame);
}

bool Core::AmplificationBlocked() const {
  if (!is_client() && !address_validated_ && bytes_sent_ >= 3 * bytes_received_) return true;
  if (!path_check_) return false;
  // Too little for the packet that would go: a challenge alone, or anything else.
  return PathRoom() < (path_check_->challenge_pending ? ChallengeRoom() - 16 : 64);
}

uint64_t Core::PathRoom() const {
  const PathCheck& check = *path_check_;
  const uint64_t allowed = 3 * check.received;
  const uint64_t left = allowed - std::min(allowed, check.sent);
  const uint64_t room = ChallengeRoom();
  // For the challenges after the next, or after the one that is waiting for its answer.
  const uint64_t kept = room * static_cast<uint64_t>(PathCheck::kChallenges - 1 - check.attempts);
  if (!check.challenge_pending) return left > kept ? left - kept : 0;
  return left >= kept + room ? left - kept : std::min(left, room);
}

TimePoint Core::NextTimer() const {
  TimePoint next = kNoDeadline;
  if (closing_ || draining_) return close_deadline_;
  if (AmplificationBlocked()) {
    // Nothing can go before more arrives, which wakes the sender anyway.
    return path_check_ ? std::min({idle_deadline_, path_check_->retry, path_check_->give_up})
                       : idle_deadline_;
  }
  for (const Space& space : spaces_) {
    if (space.ack_pending) next = std::min(next, space.ack_deadline);
  }
  Level level = kInitialLevel;
  const TimePoint loss = LossDeadline(level);
  if (loss != TimePoint{})
    next = std::min(next, loss);
  else
    next = std::min(next, PtoDeadline(level));
  next = std::min(next, idle_deadline_);
  next = std::min(next, keep_alive_deadline_);
  next = std::min(next, previous_read_discard_);
  next = std::min(next, release_deadline_);
  if (path_check_) next = std::min({next, path_check_->retry, path_check_->give_up});
  // While streams wait to send, the sender looks again now and then even unwoken: a wake-up that
  // goes astray then costs a moment, not the connection.
  if (!send_queue_.empty()) next = std::min(next, Clock() + kRecheck);
  // Pacing matters only while the window has room; a full window waits for acknowledgements.
  if ((!send_queue_.empty() || !datagrams_out_.empty()) && CongestionAllows()) {
    const TimePoint at = controller_->TimeUntilSend(static_cast<ByteCount>(app_bytes_in_flight_));
    // A time already past still counts: the pacer held a packet back a moment ago for it.
    if (at != TimePoint{}) next = std::min(next, at);
  }
  return next;
}

Duration Core::IdleTimeout() const {
  Duration idle = handshake_complete_ ? config_.max_idle_timeout : config_.handshake_idle_timeout;
  if (handshake_complete_ && peer_params_ && peer_params_->max_idle_timeout_ms != 0) {
    const Duration theirs = peer_params_->IdleTimeout();
    idle = idle == Duration::zero() ? theirs : std::min(idle, theirs);
  }
  return idle == Duration::zero() ? idle : std::max<Duration>(idle, 3 * Pto(true));
}

void Core::ResetStalledStreams(TimePoint now) {
  // A peer that gives a stream no room, or acknowledges none of it, would have it kept for as long
  // as the connection lives, with its buffer, once nobody is left to give up on it: a stranger who
  // opens streams and never lets their answers in fills the server's memory. Past a few such
  // streams, as many as a program that pauses its reading leaves finished but unread, the oldest of
  // those whose data has gone nowhere for the idle time-out are given up, as a silent connection
  // would be; the few are kept for as long as the connection, as a paused program's are.
  release_deadline_ = kNoDeadline;
  const Duration idle = IdleTimeout();
  std::erase_if(released_, [&](StreamId id) {
    const StreamState* stream = FindStream(id);
    return idle == Duration::zero() || stream == nullptr || stream->SendDone() ||
           stream->reset_code;
  });
  size_t over = released_.size() > kStreamsLetGoKept ? released_.size() - kStreamsLetGoKept : 0;
  std::erase_if(released_, [&](StreamId id) {
    if (over == 0) return false;
    StreamState& stream = *FindStream(id);
    const TimePoint due = std::max(stream.released, stream.data_sent) + idle;
    if (now < due) {
      release_deadline_ = std::min(release_deadline_, due);
      return false;
    }
    --over;
    stream.reset_code = 0;
    stream.reset_pending = true;
    Queue(stream);
    WakeStream(stream);
    return true;
  });
  // Those due at about the same time are given up together: a look at every stream for each one
  // due would take time in proportion to their number, squared.
  if (release_deadline_ != kNoDeadline) release_deadline_ += idle / 8;
}

void Core::OnTimers(TimePoint now) {
  if ((closing_ || draining_) && now >= close_deadline_ &&
      (!close_pending_ || close_attempted_ || holding_hello_)) {
    finished_ = true;
    return;
  }
  const Duration idle = IdleTimeout();
  if (idle != Duration::zero()) {
    const TimePoint activity = std::max(last_received_, last_eliciting_sent_after_receive_);
    idle_deadline_ = activity + idle;
    if (now >= idle_deadline_ && !closing_ && !draining_) {
      const ErrorCode kind = handshake_complete_ ? kErrIdleTimeout : kErrHandshakeTimeout;
      // A peer gone silent is what a socket's system calls a timed-out connection: what its streams
      // carried stops short, and a reader must not take it for their end.
      Close({kind, false, 0, ""},
            handshake_complete_ ? Error(kErrConnectionTimedOut, std::string(kind.text)) : kind,
            false, true);
      return;
    }
  } else {
    idle_deadline_ = kNoDeadline;
  }
  if (closing_ || draining_) return;
  if (now >= release_deadline_) ResetStalledStreams(now);
  if (config_.keep_alive_period != Duration::zero() && handshake_complete_) {
    // Within half the idle time-out, where that is shorter: a peer that times out sooner than we
    // would speak up would otherwise hear each keep-alive too late.
    const Duration period = idle == Duration::zero()
                                ? config_.keep_alive_period
                                : std::min<Duration>(config_.keep_alive_period, idle / 2);
    const TimePoint last = std::max(last_received_, spaces_[kApplicationLevel].last_eliciting_sent);
    keep_alive_deadline_ = last + period;
    if (now >= keep_alive_deadline_) {
      keep_alive_pending_ = true;
      keep_alive_deadline_ = now + period;
    }
  }
  if (path_check_ && now >= path_check_->give_up) {
    peer_ = path_check_->previous;
    path_check_.reset();
  } else if (path_check_ && now >= path_check_->retry) {
    PathCheck& check = *path_check_;
    if (check.attempts + 1 < PathCheck::kChallenges) {
      check.attempts++;
      check.challenge_pending = true;
      check.retry = now + Pto(false) * (1 << check.attempts);
    } else {
      check.retry = kNoDeadline;
    }
  }
  if (now >= previous_read_discard_) {
    previous_read_.reset();
    previous_read_discard_ = kNoDeadline;
  }
  // A key update when asked, or long before the keys wear out.
  if ((key_update_requested_ || packets_under_key_ >= kKeyUpdateAfterPackets) &&
      handshake_confirmed_ && key_update_acked_ && read_phase_ == write_phase_ &&
      spaces_[kApplicationLevel].write && next_read_) {
    Space& app = spaces_[kApplicationLevel];
    app.write->cipher = *app.write->cipher.Next();
    write_phase_ = !write_phase_;
    write_phase_first_pn_ = app.next_pn;
    key_update_acked_ = false;
    key_update_requested_ = false;
    packets_under_key_ = 0;
    key_updates_++;
  }

  Level level = kInitialLevel;
  const TimePoint loss = LossDeadline(level);
  if (loss != TimePoint{}) {
    if (now >= loss) {
      std::vector<LostPacket> lost;
      const uint64_t prior = app_bytes_in_flight_;
      DetectLosses(level, now, lost);
      if (level == kApplicationLevel) {
        for (const LostPacket& packet : lost) {
          controller_->OnCongestionEvent(packet.number, packet.bytes,
                                         static_cast<ByteCount>(prior));
        }
        controller_->OnCongestionEventEx(static_cast<ByteCount>(prior), now, {}, lost);
      }
    }
    return;
  }
  const TimePoint pto = PtoDeadline(level);
  if (now >= pto) {
    pto_count_++;
    probes_pending_ = spaces_[level].eliciting_in_flight > 0 ? 2 : 1;
    probe_level_ = level;
    // The oldest packet's content goes again in the probes; the packet may still be acknowledged.
    Space& space = spaces_[level];
    for (auto& [pn, sent] : space.sent) {
      if (!sent.ack_eliciting) continue;
      for (const SentFrame& frame : sent.frames) OnFrameLost(level, frame);
      break;
    }
    if (level != kApplicationLevel) {
      // All unacknowledged handshake data, which is small.
      CryptoStream& crypto = space.crypto;
      for (uint64_t offset = 0; offset < crypto.out_sent;) {
        const uint64_t end = crypto.out_acked.ContiguousEnd(offset);
        if (end > offset) {
          offset = end;
          continue;
        }
        uint64_t next = offset;
        while (next < crypto.out_sent && !crypto.out_acked.Contains(next)) ++next;
        crypto.out_lost.Add(offset, next);
        offset = next;
      }
    }
    if (level == kApplicationLevel) controller_->OnRetransmissionTimeout(true);
    // Pretend the probe was just sent so that the timer moves on even if nothing can go.
    space.last_eliciting_sent = now;
  }
}

}  // namespace kestrune::quic
