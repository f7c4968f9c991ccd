// The state of one QUIC connection and the work on it, shared by the client's and the server's
// ends. Internal to this folder: the application sees Connection and Stream.
//
// Everything below is guarded by one std::mutex, which is never held across a wait or across the
// packet stream's calls. The sender seals each turn's 1-RTT packets after letting it go, under a
// second one that guards nothing but the use of those keys. Three kinds of task run a connection:
// the reader (the client's own, or the listener's for all its connections), the sender, which also
// keeps the timers, and the handshake.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/congestion.h"
#include "core/wire/quic/connection.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/frames.h"
#include "core/wire/quic/packet_header.h"
#include "core/wire/quic/packet_protection.h"
#include "core/wire/quic/range_set.h"
#include "core/wire/quic/send_buffer.h"
#include "core/wire/quic/sent_packets.h"
#include "core/wire/quic/transport_error.h"
#include "core/wire/quic/transport_parameters.h"
#include "core/wire/tls/handshake.h"

namespace kestrune::quic {

inline bool Same(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Gives the system socket under `packets` room for the datagrams that come while its reader waits
// for a processor; the system caps it at what it allows. A listener's takes kListenerSocketBuffer:
// with the default few hundred KiB, a busy listener drops datagrams, among them the
// CONNECTION_CLOSE that would end a connection. A client's takes kClientSocketBuffer, a few
// milliseconds of a fast download: the default of about 200 KiB overflows whenever a busy
// machine keeps the client's loop waiting for a fraction of a millisecond, and each packet lost
// there cuts the sender's window, while a queue of the listener's depth holds thousands of packets
// of a download behind those it is reading, and its streams stall.
inline constexpr int kListenerSocketBuffer = 4 << 20;
inline constexpr int kClientSocketBuffer = 1 << 20;
void WidenSocketBuffers(PacketStream& packets, int bytes);

enum Level : uint8_t { kInitialLevel, kHandshakeLevel, kApplicationLevel };
inline constexpr size_t kLevels = 3;

// Datagrams queued for sending, at most.
inline constexpr size_t kMaxDatagramsOut = 64;

struct CryptoStream {
  // Out: everything written at this level, kept until the level is dropped.
  Bytes out;
  uint64_t out_sent = 0;
  RangeSet out_acked;
  RangeSet out_lost;
  // In: what has arrived beyond what is contiguous, and what the handshake has yet to take.
  uint64_t in_offset = 0;  // end of the contiguous data
  std::map<uint64_t, Bytes> in_pending;
  size_t in_pending_size = 0;
  Bytes in_ready;
};

struct Space {
  std::optional<PacketKeys> read;
  std::optional<PacketKeys> write;
  bool discarded = false;
  uint64_t next_pn = 0;
  int64_t largest_acked = -1;
  int64_t largest_received = -1;
  TimePoint largest_received_time{};
  RangeSet received;
  // Below it the ranges that told which packets came are gone: a packet there may have been seen.
  uint64_t received_floor = 0;
  bool ack_pending = false;  // something ack-eliciting arrived and is unacknowledged
  bool received_since_ack = false;
  int unacked_eliciting = 0;
  TimePoint ack_deadline = kNoDeadline;
  SentPackets sent;
  TimePoint loss_time{};
  TimePoint last_eliciting_sent{};
  uint64_t eliciting_in_flight = 0;
  CryptoStream crypto;
};

// How many streams that the application let go of with data still to send a connection keeps
// however long their peer gives them no room, as a program that pauses its reading leaves some
// finished but unread; beyond them, those stalled for the idle time-out are reset.
inline constexpr size_t kStreamsLetGoKept = 64;

struct StreamState {
  StreamId id = 0;
  bool local = false;
  bool can_send = false;
  bool can_receive = false;

  // Sending.
  // From send_base on. A writer fills the room that it takes at the end outside the lock, while
  // `writing`: a copy of a large write held the lock that the sender waits on for each turn.
  SendBuffer send_buffer;
  bool writing = false;
  bool write_queued = false;  // another writer, or CloseWrite, waits for that copy
  uint64_t send_base = 0;     // all below is acknowledged
  uint64_t send_next = 0;     // the first byte never sent
  uint64_t send_end = 0;      // the end of what has been written
  RangeSet send_acked;
  RangeSet send_lost;
  uint64_t send_max = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool fin_acked = false;
  bool blocked_reported = false;
  TimePoint data_sent{};               // when a packet last carried some of its data
  std::optional<uint64_t> reset_code;  // ours
  bool reset_pending = false;
  bool reset_acked = false;
  std::optional<uint64_t> stop_code;  // the peer's STOP_SENDING
  bool write_canceled = false;

  // Receiving.
  std::map<uint64_t, Bytes> recv_pending;
  std::deque<Bytes> recv_ready;
  size_t recv_ready_front = 0;  // bytes of recv_ready.front() already read
  uint64_t recv_contiguous = 0;
  uint64_t recv_read = 0;
  uint64_t recv_highest = 0;
  std::optional<uint64_t> final_size;
  uint64_t recv_max = 0;
  uint64_t recv_window = 0;
  TimePoint recv_window_time{};
  bool max_stream_data_pending = false;
  std::optional<uint64_t> peer_reset_code;
  std::optional<uint64_t> stop_sending_code;  // ours
  bool stop_sending_pending = false;
  bool read_canceled = false;
  bool fin_read = false;
  bool accepted = false;  // given to the application
  // When the application let go of it with some of its sending side still to go; zero while the
  // application holds it.
  TimePoint released{};
  bool queued = false;  // in the send queue

  TimePoint read_deadline = kNoDeadline;
  TimePoint write_deadline = kNoDeadline;
  // What its reader and its writer wait on, made when one of them first waits, and held by a
  // waiter so that it outlives the stream's state.
  std::shared_ptr<Condition> signal;

  // What a writer may have in the buffer, unsent: about a window ahead of what the peer allows, so
  // that it waits for the network rather than filling memory.
  uint64_t WriteAllowance() const { return std::max(send_max, send_next) - send_next + 256 * 1024; }
  // A writer waits for room; the sender wakes it once half the allowance is free, so that it
  // comes back for much at a time rather than for each packet.
  bool writer_waiting = false;

  // Everything, the end included, has been acknowledged, or the stream was reset.
  bool SendDone() const { return !can_send || reset_acked || (fin_acked && send_base == send_end); }
  // A reset from the peer is kept until the application lets go of the stream, so that its reads
  // go on failing rather than find no stream and read as its end. One whose reading was given up
  // is kept until its final size is known: what the peer sends on it until then counts against the
  // connection's window, and is given back as it comes.
  bool ReceiveDone() const { return !can_receive || fin_read || (read_canceled && final_size); }
};

// Whole datagrams, one after another in one buffer.
struct Datagrams {
  Buffer bytes;
  std::vector<size_t> sizes;
  // Packets whose plaintext is in place, and the keys that are to seal them.
  struct Unsealed {
    size_t at = 0;  // in `bytes`
    size_t header_size = 0;
    size_t size = 0;
    size_t pn_offset = 0;
    size_t pn_size = 0;
    uint64_t pn = 0;
  };
  std::vector<Unsealed> unsealed;
  PacketKeys* keys = nullptr;
  bool empty() const { return sizes.empty(); }
};

struct PeerConnectionId {
  uint64_t sequence = 0;
  Bytes id;
  std::optional<std::array<uint8_t, 16>> reset_token;
};

struct LocalConnectionId {
  uint64_t sequence = 0;
  Bytes id;
  std::array<uint8_t, 16> reset_token{};
  bool announced = false;  // sent in NEW_CONNECTION_ID, or the handshake's
};

// How the listener learns of the ids a server connection takes and gives up.
class ConnectionIdRegistry {
 public:
  virtual ~ConnectionIdRegistry() = default;
  virtual void Register(const Bytes& id, const std::shared_ptr<class Core>& core) = 0;
  virtual void Unregister(const Bytes& id) = 0;
  virtual void Ready(const std::shared_ptr<class Core>& core, bool early) = 0;
  // The connection's client goes to Config::hand_over, with every datagram it has sent so far.
  // `local` is the address of this machine that the client sent to, as CoreSettings::local.
  virtual void HandOver(const NetAddr& client, const IpAddr& local,
                        std::vector<Bytes> datagrams) = 0;
};

struct CoreSettings {
  tls::Side side = tls::Side::kClient;
  Config config;
  uint32_t version = kVersion1;
  PacketStreamPtr packets;
  NetAddr peer;
  // Server: the address of this machine that the client sent to, which everything that goes to the
  // client goes from (PacketStream::WriteFrom); none where the packet stream doesn't say.
  IpAddr local;
  tls::ClientConfig client_tls;
  tls::ServerConfig server_tls;
  // Client: the first destination id (random), our source id.
  // Server: the client's first destination id, our id, the client's id, and after a Retry the id
  // that the Retry came from.
  Bytes original_dcid;
  Bytes local_cid;
  Bytes peer_cid;
  std::optional<Bytes> retry_scid;
  Bytes token;                                 // client: from a NEW_TOKEN
  bool early = false;                          // client: sends 0-RTT where a ticket allows it
  std::vector<uint32_t> negotiation_versions;  // client: the versions of a Version Negotiation
  // Held weakly: the listener holds its connections, and a cycle would outlive both whenever a
  // connection's sender had no turn to unregister it, as at the end of the process.
  std::weak_ptr<ConnectionIdRegistry> registry;
  Bytes static_key;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(CoreSettings settings);
  ~Core();

  // Starts the sender and the handshake, in tasks on the caller's loop.
  void Start();
  // Runs a task of the connection's, such as the client's reader.
  bool Spawn(TaskFunction function) { return group_.Spawn(std::move(function)); }
  // A datagram from the network; for the server, one already matched to this connection.
  void OnDatagram(MutableBytes datagram, const NetAddr& from);
  // Datagrams that came together, taken under one lock and woken for once; for a client, those
  // after a version negotiation are dropped. They are decrypted where they lie, and what is kept
  // of them is copied.
  void OnDatagrams(std::span<PacketView> packets);
  // The end of everything: no packet more, tasks end, waiters fail.
  void Abandon(const Error& error);

  // For the client's Dial and the listener.
  Status WaitHandshake(const Context& ctx);
  // Until the connection can take data: 0-RTT keys or the handshake's end.
  Status WaitEarly(const Context& ctx);
  bool IsClosed() const;
  std::optional<std::vector<uint32_t>> VersionNegotiation() const;
  // Whether the datagram ends in a stateless reset token of this connection's peer.
  bool IsStatelessReset(ByteView datagram) const;

  // The application's side.
  Result<StreamId> OpenStream(bool bidi, const Context* wait);
  Result<StreamId> AcceptStream(bool bidi, const Context& ctx);
  Result<size_t> Read(StreamId id, MutableBytes buffer);
  Status WaitReadable(StreamId id);
  Status Write(StreamId id, ByteView bytes);
  Status CloseWrite(StreamId id);
  void CancelRead(StreamId id, uint64_t code);
  void CancelWrite(StreamId id, uint64_t code);
  void CloseStream(StreamId id);
  void SetStreamDeadline(StreamId id, bool read, TimePoint deadline);
  std::optional<uint64_t> ResetCode(StreamId id) const;
  std::optional<uint64_t> StopCode(StreamId id) const;
  // When a packet last carried some of the stream's data, or, while some of that waits to go, some
  // of any stream's.
  TimePoint LastSent(StreamId id) const;

  // The datagram is the parts one after another. Without `wait` one that finds the queue full is
  // dropped; with it, the call waits for room until the context ends.
  Status SendDatagram(std::span<const ByteView> parts, const Context* wait = nullptr);
  Status SendDatagram(ByteView payload) { return SendDatagram(std::span(&payload, 1)); }
  // As SendDatagram with `wait` for each payload behind `prefix`, queued under one lock with one
  // wake-up of the sender, or one each time the queue fills. `queued` counts those queued, the
  // first ones; the call stops at one that fails, with its failure.
  Status SendDatagrams(ByteView prefix, std::span<const ByteView> payloads, const Context& wait,
                       size_t& queued);
  Result<Buffer> ReceiveDatagram(const Context& ctx);
  // Those that have come, up to the span's size, under one lock: their count. Waits for the first.
  Result<size_t> ReceiveDatagrams(const Context& ctx, std::span<Buffer> datagrams);
  size_t MaxDatagramPayload() const;

  void CloseWithError(uint64_t code, std::string_view reason);
  // Sends a pending close at once, on the caller's task, for an owner about to close the socket;
  // likewise one that the sender has taken but may not have written yet.
  void FlushClose();
  std::optional<CloseReason> Reason() const;
  const Context& context() const { return group_.context(); }
  ConnectionState State() const;
  // Waits for the handshake's end on a connection given out before it.
  Result<crypto::Secret> ExportKeyingMaterial(std::string_view label, ByteView context,
                                              size_t size);
  void SetCongestionController(CongestionControllerPtr controller);
  const Config& config() const { return settings_.config; }
  Stats GetStats() const;
  NetAddr LocalAddr() const;
  NetAddr RemoteAddr() const;
  void Ping();

  // For tests: what the sender is waiting for.
  std::string Describe() const;
  // For tests: starts a key update as soon as one is allowed.
  void RequestKeyUpdate();
  // For tests: moves the connection's clock on by `duration` at once, as if that long had passed,
  // and has the timers that are due by then go off.
  void Skip(Duration duration);
  uint64_t key_updates() const;
  // For tests: what the stream's receiving side lets the peer send beyond what has been read; 0
  // once the stream is gone.
  uint64_t StreamWindow(StreamId id) const;

  const std::vector<LocalConnectionId>& local_ids_locked() const { return local_ids_; }

 private:
  friend class CoreHandshakeChannel;
  using Lock = std::unique_lock<std::mutex>;

  // Receiving (core_receive.cpp).
  void ProcessDatagram(MutableBytes datagram, const NetAddr& from, TimePoint now);
  // Gives the size of the packet that was read; 0 drops the rest of the datagram.
  size_t ProcessPacket(MutableBytes packet_and_rest, const NetAddr& from, TimePoint now,
                       bool first);
  bool ProcessRetry(const PacketHeader& header, ByteView packet);
  void ProcessVersionNegotiation(const PacketHeader& header);
  Status ProcessFrames(Level level, PacketType type, ByteView payload, TimePoint now,
                       bool& ack_eliciting);
  Status OnAck(Level level, const AckFrame& ack, TimePoint now);
  Status OnCrypto(Level level, const CryptoFrame& frame);
  Status OnStream(const StreamFrame& frame);
  Status OnResetStream(const ResetStreamFrame& frame);
  Status OnStopSending(const StopSendingFrame& frame);
  Status OnMaxStreamData(const MaxStreamDataFrame& frame);
  Status OnNewConnectionId(const NewConnectionIdFrame& frame);
  Status OnRetireConnectionId(const RetireConnectionIdFrame& frame);
  void OnConnectionClose(const ConnectionCloseFrame& frame);
  Status OnHandshakeDone();
  void MovePeer(const NetAddr& to, TimePoint now);
  void OnPathResponse(const PathResponseFrame& frame);
  Result<PacketCipher*> ChooseReadCipher(bool key_phase, uint64_t pn, bool& next_phase);
  // The stream a peer's frame names, opening it and those below it if the peer may; null for
  // one that has ended. `sending` says whether the frame is about the peer's sending side.
  Result<StreamState*> PeerStream(uint64_t id, bool sending);
  Status ApplyPeerParameters(const TransportParameters& parameters);

  // Sending (core_send.cpp).
  void SendLoop();
  // Up to `max` datagrams ready to go, each whole. With `seal_later` their 1-RTT packets are left
  // for the caller to seal, under seal_mutex_, once it has let the lock go.
  Datagrams BuildDatagrams(TimePoint now, size_t max, bool seal_later);
  // Appends one packet of `level` to the datagram that starts at `base`; gives whether it added
  // one.
  bool BuildPacket(Level level, Datagrams& datagrams, size_t base, size_t limit, TimePoint now,
                   bool probe, bool pad_to_limit);
  bool HasWork(Level level, TimePoint now) const;
  bool CongestionAllows() const;
  // Frames of the connection's own that neither the window nor the pacer hold back.
  bool HasControlWork() const;
  void FillApplicationFrames(ByteWriter& frames, size_t room, SentPacket& packet, TimePoint now);
  // Data that goes behind what the packet's frames hold so far, from where it lies.
  void AddFrameData(ByteView bytes) {
    frame_data_.push_back({packet_frames_.size(), bytes});
    frame_data_size_ += bytes.size();
  }
  // What the frames of the packet being built take.
  size_t FramesSize() const { return packet_frames_.size() + frame_data_size_; }
  void WriteCloseFrame(ByteWriter& frames, Level level) const;
  TimePoint NextTimer() const;
  // The peer's address is unproven, and we have sent it all that we may until it sends more.
  bool AmplificationBlocked() const;
  // What the next datagram to an address being proved may hold.
  uint64_t PathRoom() const;
  // What a challenge takes: a short header, the frame, an acknowledgement beside it, the tag.
  size_t ChallengeRoom() const { return 1 + dcid().size() + 4 + 9 + 16 + kTagSize; }
  void OnTimers(TimePoint now);
  // The idle time-out in force: the shorter of the two ends', never below three probe times; zero
  // for none.
  Duration IdleTimeout() const;
  // Resets each stream let go of whose data has gone nowhere for the idle time-out, and sets
  // release_deadline_ for the next.
  void ResetStalledStreams(TimePoint now);

  // Recovery (core_recovery.cpp).
  void OnPacketSent(Level level, uint64_t pn, SentPacket&& packet);
  void DetectLosses(Level level, TimePoint now, std::vector<LostPacket>& lost);
  void OnFrameAcked(Level level, const SentFrame& frame);
  void OnFrameLost(Level level, const SentFrame& frame);
  void OnPacketLost(Level level, uint64_t pn, SentPacket& packet);
  Duration Pto(bool with_max_ack_delay) const;
  Duration PathCheckPeriod() const;
  TimePoint PtoDeadline(Level& level) const;
  TimePoint LossDeadline(Level& level) const;
  void DiscardLevel(Level level);
  uint64_t AppBytesInFlight() const { return app_bytes_in_flight_; }

  // Streams (core_streams.cpp).
  StreamState* FindStream(StreamId id);
  const StreamState* FindStream(StreamId id) const;
  StreamState& CreateStream(StreamId id);
  void MaybeForgetStream(StreamState& stream);
  // Puts a stream that has something to send in the queue, once.
  void Queue(StreamState& stream) {
    if (!std::exchange(stream.queued, true)) send_queue_.push_back(stream.id);
  }
  void OnStreamRead(StreamState& stream, size_t count);
  // Bytes of the peer's that the connection's window has back, read or never to be read.
  void CreditConnection(uint64_t count);
  // The widest that the connection's window grows.
  uint64_t ConnectionWindowCeiling() const;
  Duration WindowRtt() const;
  uint64_t InitialSendMax(StreamId id) const;
  // How many streams of a kind (0 bidirectional, 1 unidirectional) the peer may have opened, with
  // those that have ended.
  uint64_t PeerStreamLimit(int kind) const;
  Status WaitFor(Lock& lock, const Context& ctx, TimePoint deadline,
                 const std::function<bool()>& ready);

  // The handshake (core_handshake.cpp).
  void RunHandshake();
  Status InstallKeys(Level level, bool write, const tls::TrafficSecret& secret);
  Bytes OurTransportParameters() const;
  Status CheckPeerConnectionIds(const TransportParameters& parameters) const;
  void OnHandshakeComplete(tls::Session session);
  void ConfirmHandshake();
  void IssueConnectionIds();

  // Resumption and 0-RTT (core_early.cpp).
  std::string TicketKey(uint32_t version) const;
  // Client: offers the cache's ticket for this server, with 0-RTT where asked and allowed.
  void TakeTicket(tls::ClientConfig& client);
  void InstallEarlyKeys(const tls::TrafficSecret& secret);
  // Client: what follows from the server's answer to 0-RTT, once its parameters are known.
  Status SettleEarlyData(const TransportParameters& theirs, bool accepted);
  bool SendsZeroRtt() const { return is_client() && !handshake_complete_ && zero_rtt_keys_; }
  // Server: what a client's remembered parameters must match for its 0-RTT to be taken.
  Bytes EarlyContext() const;
  void IssueTicket();
  Status OnTicket(ByteView message);
  // The whole messages that have come after the handshake.
  Status TakeTickets();
  void AnnounceToListener(bool early);

  // Why a datagram of `size` can't be queued now, under the lock; `largest` from
  // MaxDatagramPayload.
  Status CheckDatagram(size_t size, size_t largest) const;

  void Close(CloseReason reason, Error error, bool send_close, bool immediate);
  void Fault(const Error& error);  // a transport violation found while processing
  void WakeSender() { send_signal_.NotifyAll(); }
  // The calls that wait for the whole connection: its handshake, streams to open and accept,
  // datagrams. A stream's reader and writer wait on the stream's own signal instead.
  void WakeApplication() { app_signal_.NotifyAll(); }
  // Marks the stream's waiters to be woken once the lock is let go (TakeStreamWakes), so that a
  // datagram or a batch of packets wakes each stream that it concerns once, and no other.
  void WakeStream(const StreamState& stream);
  // At the connection's end, under the lock.
  void WakeAllStreams();
  std::vector<std::shared_ptr<Condition>> TakeStreamWakes() { return std::move(stream_wakes_); }
  static void Notify(const std::vector<std::shared_ptr<Condition>>& signals);
  // Waits on the stream's signal until woken or until the deadline; the stream may be gone after.
  void WaitOnStream(Lock& lock, StreamState& stream, TimePoint deadline);
  bool is_client() const { return settings_.side == tls::Side::kClient; }
  // The connection's time, under the lock: the system's, ahead by what Skip has added. The
  // application's deadlines stay the system's.
  TimePoint Clock() const { return Now() + skipped_; }
  // The system's time at one of the connection's, for waiting until then.
  TimePoint SystemTime(TimePoint at) const { return at == kNoDeadline ? at : at - skipped_; }
  Level write_level() const { return write_level_; }
  const Bytes& dcid() const { return peer_ids_.front().id; }

  CoreSettings settings_;
  Config& config_ = settings_.config;

  mutable std::mutex mutex_;
  // Held, after mutex_, by whoever seals with the 1-RTT write keys or replaces them while the
  // sender may be sealing with them outside mutex_, and by the sender while it does.
  std::mutex seal_mutex_;
  Condition send_signal_;
  Condition app_signal_;

  uint32_t version_;
  bool version_settled_ = false;  // a packet of the server's was processed
  Space spaces_[kLevels];
  Level read_level_ = kInitialLevel;
  Level write_level_ = kInitialLevel;
  std::optional<PacketKeys> zero_rtt_keys_;
  // Client: the server's limits from the ticket, which 0-RTT goes by until the handshake gives new
  // ones.
  std::optional<TransportParameters> remembered_params_;
  bool early_accepted_ = false;
  bool announced_ = false;  // server: handed to the listener
  // 1-RTT key phases: the keys before and after the current.
  std::optional<PacketCipher> previous_read_;
  std::optional<PacketCipher> next_read_;
  bool read_phase_ = false;
  bool write_phase_ = false;
  uint64_t write_phase_first_pn_ = 0;  // the first packet sent under the current phase
  uint64_t read_phase_first_pn_ = 0;   // the first packet read under it
  bool key_update_acked_ = true;
  bool key_update_requested_ = false;
  uint64_t key_updates_ = 0;
  uint64_t packets_under_key_ = 0;
  TimePoint previous_read_discard_ = kNoDeadline;

  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  std::optional<tls::Session> session_;
  std::optional<TransportParameters> peer_params_;
  Error handshake_error_{kErrClosed};
  bool handshake_failed_ = false;
  bool retried_ = false;
  std::optional<std::vector<uint32_t>> version_negotiation_;
  // Server with Config::hand_over: until inspect_hello has judged the client, nothing is sent to
  // it, and its datagrams are kept as they came, to be handed over with it.
  bool holding_hello_ = false;
  bool hello_refused_ = false;
  std::vector<Bytes> held_;
  size_t held_size_ = 0;

  std::deque<PeerConnectionId> peer_ids_;  // the first is in use
  uint64_t peer_retire_prior_to_ = 0;
  std::vector<uint64_t> retire_pending_;
  std::vector<LocalConnectionId> local_ids_;
  uint64_t next_local_sequence_ = 1;
  std::optional<std::array<uint8_t, 8>> path_response_;
  // Server: a client seen at a new address is sent a challenge there, and until it answers the
  // server sends at most three times what came from that address. Of that, room is kept that only
  // the challenges still to come may take, so that a lost one goes again even when the address
  // sends nothing more, as a client that only reads doesn't. They go again after a time-out of the
  // path measured so far, twice as long each time: a client that moves its socket now and then,
  // as a port-hopping one does, may have closed the new one within a second. One that answers
  // none of them is given up, after a while, for the address it came from before.
  struct PathCheck {
    static constexpr int kChallenges = 3;
    std::array<uint8_t, 8> challenge{};
    bool challenge_pending = true;
    int attempts = 0;  // the challenges after the first
    TimePoint retry = kNoDeadline;
    TimePoint give_up = kNoDeadline;
    uint64_t received = 0;
    uint64_t sent = 0;
    NetAddr previous;
  };
  std::optional<PathCheck> path_check_;

  // Address validation and amplification.
  bool address_validated_ = false;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;
  NetAddr peer_;

  Duration skipped_{};  // see Skip

  // Recovery.
  RttStats rtt_;
  CongestionControllerPtr controller_;
  uint64_t app_bytes_in_flight_ = 0;
  int pto_count_ = 0;
  int probes_pending_ = 0;
  Level probe_level_ = kInitialLevel;
  size_t path_mtu_;
  size_t mtu_probe_size_ = 0;  // in flight
  int mtu_probes_lost_ = 0;    // in a row, of the size that is tried
  bool mtu_search_done_ = false;
  TimePoint last_received_ = Now();
  TimePoint last_eliciting_sent_after_receive_{};
  TimePoint idle_deadline_ = kNoDeadline;
  TimePoint keep_alive_deadline_ = kNoDeadline;
  bool keep_alive_pending_ = false;
  // Client: the PING that Ping asked for goes in a datagram padded as a path's proof is.
  bool padded_ping_pending_ = false;
  Stats stats_;

  // Flow control and streams.
  uint64_t send_max_data_ = 0;
  uint64_t sent_data_ = 0;  // new stream bytes sent
  TimePoint data_sent_{};   // when a packet last carried some of any stream's data
  bool data_blocked_reported_ = false;
  uint64_t recv_max_data_ = 0;
  uint64_t recv_window_ = 0;
  TimePoint recv_window_time_{};
  uint64_t recv_data_ = 0;  // highest offsets, summed
  uint64_t read_data_ = 0;  // consumed by the application
  bool max_data_pending_ = false;
  size_t buffered_ = 0;  // held for the application or for reordering, across streams

  std::map<StreamId, StreamState> streams_;
  uint64_t local_opened_[2] = {0, 0};  // [bidi, uni]
  uint64_t local_limit_[2] = {0, 0};   // the peer's MAX_STREAMS
  bool streams_blocked_pending_[2] = {false, false};
  uint64_t peer_opened_[2] = {0, 0};
  uint64_t peer_limit_[2] = {0, 0};  // ours, as last sent
  uint64_t peer_closed_[2] = {0, 0};
  bool max_streams_pending_[2] = {false, false};
  // The peer's streams below peer_opened_ are open from accept_next_ on, and exist as state only
  // once a frame names them or the application takes them; peer_done_ holds those that ended.
  uint64_t accept_next_[2] = {0, 0};
  RangeSet peer_done_[2];
  std::deque<StreamId> send_queue_;  // streams with something to send, in turn
  // Streams that the application let go of with data still to send, and when the first of them
  // is due to be given up (ResetStalledStreams), once there are more of them than are kept.
  std::vector<StreamId> released_;
  TimePoint release_deadline_ = kNoDeadline;
  std::vector<StreamId> requeue_;  // kept for its capacity
  // Some stream may owe the peer a MAX_STREAM_DATA; false means that none does.
  mutable bool stream_windows_pending_ = false;
  // What each packet is put together in, kept for their capacity. The data of its stream and
  // datagram frames stays where it lies, in the streams' buffers and the datagrams taken from the
  // queue, each after the frames' bytes up to `after`, until the packet is sealed.
  struct FrameData {
    size_t after = 0;
    ByteView bytes;
  };
  ByteWriter packet_header_;
  ByteWriter packet_frames_;
  std::vector<FrameData> frame_data_;
  size_t frame_data_size_ = 0;
  std::vector<Buffer> datagrams_sealed_;
  std::vector<ByteView> seal_pieces_;
  std::vector<AckRange> ack_ranges_;
  // What an acknowledgement acknowledged and showed lost, kept for their capacity.
  std::vector<AckedPacket> acked_;
  std::vector<LostPacket> lost_;

  // Datagrams.
  std::deque<Buffer> datagrams_out_;
  bool datagram_room_wanted_ = false;  // a sender waits for the queue to empty
  std::deque<Buffer> datagrams_in_;

  // Closing.
  std::optional<CloseReason> close_reason_;
  Error close_error_{kErrClosed};
  bool closing_ = false;  // we sent or will send CONNECTION_CLOSE
  bool close_pending_ = false;
  // The sender has had a turn at our close. Until then the closing period can't end, however late
  // the sender comes back from a send that kept it: else the close would never go, and the peer
  // would wait for its idle time-out.
  bool close_attempted_ = false;
  bool draining_ = false;
  bool finished_ = false;  // nothing more to do
  TimePoint close_deadline_ = kNoDeadline;
  Bytes close_frame_reason_;
  uint64_t close_code_ = 0;
  bool close_application_ = false;

  // The sender is out of the lock, waking streams and sending.
  bool in_send_ = false;
  // Something that an application's call on the whole connection may be waiting for has changed.
  bool app_event_ = false;
  // Streams whose reader or writer may go on.
  std::vector<std::shared_ptr<Condition>> stream_wakes_;
  // Where the Initial keys come from: the client's first destination id, or the Retry's.
  Bytes initial_dcid_;
  // Packets that came before their keys.
  std::vector<std::pair<Level, Bytes>> undecryptable_;

  // The connection's tasks, which hold it; it ends when they do.
  TaskGroup group_;
  const Context& group_context_ = group_.context();
};

}  // namespace kestrune::quic
