// The connection's life: its start, its handshake with TLS, and its end; and the application's
// calls that concern the whole connection.
#include "core/wire/quic/core.h"

#include "core/runtime/socket.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/quic/new_reno.h"
#include "core/wire/tls/alert.h"
#include "platform/random.h"
#include "platform/socket.h"

namespace kestrune::quic {
namespace {

constexpr size_t kIdSize = 8;
constexpr uint64_t kActiveIdLimit = 4;
constexpr size_t kMaxMessage = 65536;

std::array<uint8_t, 16> ResetToken(ByteView key, ByteView id) {
  const Bytes mac = crypto::Hmac(crypto::Hash::kSha256, key, {id});
  std::array<uint8_t, 16> token;
  CopyBytes(token, ByteView(mac).first(16));
  return token;
}

}  // namespace

// Carries the handshake's messages in CRYPTO frames, and hands its secrets to the packet levels.
class CoreHandshakeChannel final : public tls::HandshakeChannel {
 public:
  explicit CoreHandshakeChannel(Core& core) : core_(core) {}

  Result<Bytes> ReadMessage() override {
    Core::Lock lock(core_.mutex_);
    for (;;) {
      Bytes& ready = core_.spaces_[core_.read_level_].crypto.in_ready;
      if (ready.size() >= tls::kMessageHeaderSize) {
        const size_t size = (size_t{ready[1]} << 16) | (size_t{ready[2]} << 8) | ready[3];
        if (size > kMaxMessage) return tls::Refuse(tls::Alert::kDecodeError, "message too long");
        if (ready.size() >= tls::kMessageHeaderSize + size) {
          Bytes message(ready.begin(), ready.begin() + tls::kMessageHeaderSize + size);
          ready.erase(ready.begin(), ready.begin() + tls::kMessageHeaderSize + size);
          return message;
        }
      }
      if (core_.finished_ || core_.closing_ || core_.draining_) return Fail(core_.close_error_);
      core_.app_signal_.WaitOnce(lock, kNoDeadline);
    }
  }

  void WriteMessage(ByteView message) override {
    {
      const std::lock_guard lock(core_.mutex_);
      Append(core_.spaces_[core_.write_level_].crypto.out, message);
    }
    core_.WakeSender();
  }

  Status SetReadKeys(tls::Epoch epoch, const tls::TrafficSecret& secret) override {
    const std::lock_guard lock(core_.mutex_);
    if (!core_.spaces_[core_.read_level_].crypto.in_ready.empty() ||
        !core_.spaces_[core_.read_level_].crypto.in_pending.empty()) {
      return tls::Refuse(tls::Alert::kUnexpectedMessage, "handshake data left under old keys");
    }
    const Level level = epoch == tls::Epoch::kHandshake ? kHandshakeLevel : kApplicationLevel;
    TRY(core_.InstallKeys(level, false, secret));
    core_.read_level_ = level;
    // Packets that came before their keys.
    auto waiting = std::move(core_.undecryptable_);
    core_.undecryptable_.clear();
    for (auto& [packet_level, packet] : waiting) {
      if (packet_level == level) {
        core_.ProcessPacket(packet, core_.peer_, core_.Clock(), false);
      } else if (packet_level > level) {
        core_.undecryptable_.emplace_back(packet_level, std::move(packet));
      }
    }
    Core::Notify(core_.TakeStreamWakes());
    return {};
  }

  void SetWriteKeys(tls::Epoch epoch, const tls::TrafficSecret& secret) override {
    {
      const std::lock_guard lock(core_.mutex_);
      const Level level = epoch == tls::Epoch::kHandshake ? kHandshakeLevel : kApplicationLevel;
      if (core_.InstallKeys(level, true, secret)) core_.write_level_ = level;
    }
    core_.WakeSender();
  }

  void SetEarlyKeys(const tls::TrafficSecret& secret) override {
    {
      const std::lock_guard lock(core_.mutex_);
      core_.InstallEarlyKeys(secret);
      Core::Notify(core_.TakeStreamWakes());
    }
    core_.WakeSender();
    core_.WakeApplication();
  }

 private:
  Core& core_;
};

void WidenSocketBuffers(PacketStream& packets, int bytes) {
  if (auto* const system = FindUpstream<SocketPacketStream>(packets)) {
    platform::SetBufferSizes(system->handle(), bytes);
  }
}

Core::Core(CoreSettings settings)
    : settings_(std::move(settings)),
      version_(settings_.version),
      peer_(settings_.peer),
      controller_(NewNewReno()),
      path_mtu_(std::clamp<size_t>(settings_.config.initial_packet_size, 1200, 65527)) {
  config_.max_incoming_streams = std::min(config_.max_incoming_streams, kMaxStreamLimit);
  config_.max_incoming_uni_streams = std::min(config_.max_incoming_uni_streams, kMaxStreamLimit);
  config_.max_connection_window =
      std::min<uint64_t>(config_.max_connection_window, config_.max_connection_buffer);
  config_.initial_connection_window =
      std::min(config_.initial_connection_window, config_.max_connection_window);
  config_.initial_stream_window =
      std::min(config_.initial_stream_window, config_.max_stream_window);
  config_.max_packet_size = std::clamp<size_t>(config_.max_packet_size, path_mtu_, 65527);
  stats_.path_mtu = path_mtu_;
  controller_->SetRttStats(&rtt_);
  controller_->SetMaxDatagramSize(static_cast<ByteCount>(path_mtu_));
  if (settings_.static_key.empty()) settings_.static_key = platform::RandomBytes(32);
  if (settings_.local_cid.empty() && !(is_client() && config_.zero_length_connection_id)) {
    settings_.local_cid = platform::RandomBytes(kIdSize);
  }
  local_ids_.push_back(
      {0, settings_.local_cid, ResetToken(settings_.static_key, settings_.local_cid), true});
  peer_ids_.push_back({0, is_client() ? settings_.original_dcid : settings_.peer_cid, {}});
  recv_window_ = config_.initial_connection_window;
  recv_max_data_ = recv_window_;
  peer_limit_[0] = config_.max_incoming_streams;
  peer_limit_[1] = config_.max_incoming_uni_streams;
  initial_dcid_ = settings_.retry_scid ? *settings_.retry_scid : settings_.original_dcid;
  const InitialSecrets secrets = DeriveInitialSecrets(version_, initial_dcid_);
  Space& initial = spaces_[kInitialLevel];
  initial.read =
      *PacketKeys::New(version_, InitialSuite(), is_client() ? secrets.server : secrets.client);
  initial.write =
      *PacketKeys::New(version_, InitialSuite(), is_client() ? secrets.client : secrets.server);
  // A server that has seen a Retry token knows the address; a client always knows the server's.
  address_validated_ = is_client() || settings_.retry_scid.has_value();
  holding_hello_ = !is_client() && config_.hand_over && settings_.server_tls.inspect_hello;
}

Core::~Core() = default;

void Core::Start() {
  auto self = shared_from_this();
  group_.Spawn([self] { self->SendLoop(); });
  group_.Spawn([self] { self->RunHandshake(); });
}

Status Core::InstallKeys(Level level, bool write, const tls::TrafficSecret& secret) {
  PacketKeys keys = TRY(PacketKeys::New(version_, *secret.suite, secret.secret));
  Space& space = spaces_[level];
  if (write) {
    space.write = std::move(keys);
  } else {
    if (level == kApplicationLevel) next_read_ = TRY(keys.cipher.Next());
    space.read = std::move(keys);
  }
  return {};
}

Bytes Core::OurTransportParameters() const {
  TransportParameters ours;
  ours.max_idle_timeout_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.max_idle_timeout).count());
  ours.initial_max_data = config_.initial_connection_window;
  ours.initial_max_stream_data_bidi_local = config_.initial_stream_window;
  ours.initial_max_stream_data_bidi_remote = config_.initial_stream_window;
  ours.initial_max_stream_data_uni = config_.initial_stream_window;
  ours.initial_max_streams_bidi = config_.max_incoming_streams;
  ours.initial_max_streams_uni = config_.max_incoming_uni_streams;
  ours.max_ack_delay_ms = 25;
  ours.disable_active_migration = !config_.migration;
  ours.active_connection_id_limit = kActiveIdLimit;
  ours.initial_source_connection_id = settings_.local_cid;
  if (!is_client()) {
    ours.original_destination_connection_id = settings_.original_dcid;
    ours.retry_source_connection_id = settings_.retry_scid;
    ours.stateless_reset_token = local_ids_.front().reset_token;
  }
  std::vector<uint32_t> versions = {version_};
  for (const uint32_t version : config_.versions) {
    if (version != version_) versions.push_back(version);
  }
  ours.versions = versions;
  if (config_.datagrams) ours.max_datagram_frame_size = config_.max_datagram_frame_size;
  return ours.Encode();
}

Status Core::CheckPeerConnectionIds(const TransportParameters& theirs) const {
  const auto bad = [](std::string_view what) {
    return Violation(TransportCode::kTransportParameterError, what);
  };
  if (!theirs.initial_source_connection_id) return bad("no initial_source_connection_id");
  if (*theirs.initial_source_connection_id != peer_ids_.front().id && !is_client()) {
    return bad("initial_source_connection_id does not match");
  }
  if (is_client()) {
    if (*theirs.initial_source_connection_id != peer_ids_.front().id) {
      return bad("initial_source_connection_id does not match");
    }
    if (theirs.original_destination_connection_id != settings_.original_dcid) {
      return bad("original_destination_connection_id does not match");
    }
    if (theirs.retry_source_connection_id != settings_.retry_scid) {
      return bad("retry_source_connection_id does not match");
    }
    if (theirs.versions && !theirs.versions->empty() && theirs.versions->front() != version_) {
      return Violation(TransportCode::kVersionNegotiationError, "version information differs");
    }
  }
  return {};
}

Status Core::ApplyPeerParameters(const TransportParameters& theirs) {
  peer_params_ = theirs;
  if (peer_params_->max_datagram_frame_size == 0) {
    peer_params_->max_datagram_frame_size = config_.assumed_peer_datagram_frame_size;
  }
  send_max_data_ = std::max(send_max_data_, theirs.initial_max_data);
  local_limit_[0] = std::max(local_limit_[0], theirs.initial_max_streams_bidi);
  local_limit_[1] = std::max(local_limit_[1], theirs.initial_max_streams_uni);
  for (auto& [id, stream] : streams_) {
    stream.send_max = std::max(stream.send_max, InitialSendMax(id));
  }
  if (theirs.stateless_reset_token) peer_ids_.front().reset_token = theirs.stateless_reset_token;
  return {};
}

void Core::RunHandshake() {
  CoreHandshakeChannel channel(*this);
  Result<tls::Session> session = [&]() -> Result<tls::Session> {
    if (is_client()) {
      tls::ClientConfig client = settings_.client_tls;
      {
        const std::lock_guard lock(mutex_);
        client.quic_transport_parameters = OurTransportParameters();
        TakeTicket(client);
      }
      client.min_version = tls::kVersionTls13;
      return tls::RunClientHandshake(channel, client);
    }
    tls::ServerConfig server = settings_.server_tls;
    server.min_version = tls::kVersionTls13;
    server.quic_transport_parameters = [this](ByteView bytes) -> Result<Bytes> {
      const TransportParameters theirs = TRY(TransportParameters::Decode(bytes, false));
      const std::lock_guard lock(mutex_);
      TRY(CheckPeerConnectionIds(theirs));
      TRY(ApplyPeerParameters(theirs));
      return OurTransportParameters();
    };
    if (holding_hello_) {
      server.inspect_hello = [this, inspect = std::move(server.inspect_hello)](ByteView hello) {
        Result<tls::ServerConfig::HelloVerdict> verdict = inspect(hello);
        {
          const std::lock_guard lock(mutex_);
          holding_hello_ = false;
          hello_refused_ = !verdict;
          if (verdict) held_ = {};
        }
        WakeSender();
        return verdict;
      };
    }
    if (config_.allow_0rtt) {
      server.accept_early_data = [this](ByteView context) {
        const std::lock_guard lock(mutex_);
        return Same(context, EarlyContext());
      };
    }
    return tls::RunServerHandshake(channel, server);
  }();
  if (session && is_client()) {
    auto theirs = TransportParameters::Decode(session->state.quic_transport_parameters, true);
    const std::lock_guard lock(mutex_);
    Status checked = theirs ? CheckPeerConnectionIds(*theirs) : Status(Fail(theirs.error()));
    if (checked) checked = SettleEarlyData(*theirs, session->state.early_data_accepted);
    if (checked) checked = ApplyPeerParameters(*theirs);
    if (!checked) session = Fail(checked.error());
  }
  if (!session) {
    std::unique_lock lock(mutex_);
    if (hello_refused_ && !close_reason_) {
      // Gone to the upstream before we said a word.
      std::vector<Bytes> held = std::move(held_);
      lock.unlock();
      if (const auto registry = settings_.registry.lock()) {
        registry->HandOver(peer_, settings_.local, std::move(held));
      }
      Abandon(Error(kErrClosed));
      return;
    }
    holding_hello_ = false;
    handshake_failed_ = true;
    handshake_error_ = session.error();
    if (!close_reason_) {
      if (const auto alert = tls::AlertFor(session.error())) {
        close_application_ = false;
        close_code_ = 0x100 + static_cast<uint64_t>(*alert);
        Close({kErrTlsAlert, false, static_cast<uint64_t>(*alert), session.error().text()},
              Error(session.error().text(), Error(kErrTlsAlert)), true, false);
      } else {
        Fault(session.error());
      }
    }
    WakeApplication();
    return;
  }
  OnHandshakeComplete(std::move(*session));
}

void Core::OnHandshakeComplete(tls::Session session) {
  {
    const std::lock_guard lock(mutex_);
    if (close_reason_) return;
    session_ = std::move(session);
    handshake_complete_ = true;
    if (!is_client()) {
      handshake_done_pending_ = true;
      ConfirmHandshake();
      IssueTicket();
    }
    IssueConnectionIds();
    // Tickets that came with the handshake's end.
    if (Status taken = TakeTickets(); !taken) Fault(taken.error());
    AnnounceToListener(false);
  }
  WakeSender();
  WakeApplication();
}

void Core::ConfirmHandshake() {
  if (handshake_confirmed_) return;
  handshake_confirmed_ = true;
  DiscardLevel(kHandshakeLevel);
  if (!spaces_[kInitialLevel].discarded) DiscardLevel(kInitialLevel);
}

void Core::IssueConnectionIds() {
  // Without an ID there is nothing to add to.
  if (local_ids_.front().id.empty()) return;
  const uint64_t limit = std::min<uint64_t>(
      kActiveIdLimit, peer_params_ ? peer_params_->active_connection_id_limit : 2);
  while (local_ids_.size() < limit) {
    LocalConnectionId id;
    id.sequence = next_local_sequence_++;
    id.id = platform::RandomBytes(kIdSize);
    id.reset_token = ResetToken(settings_.static_key, id.id);
    if (const auto registry = settings_.registry.lock()) {
      registry->Register(id.id, shared_from_this());
    }
    local_ids_.push_back(std::move(id));
  }
}

void Core::Close(CloseReason reason, Error error, bool send_close, bool immediate) {
  if (close_reason_) return;
  close_reason_ = std::move(reason);
  close_error_ = std::move(error);
  if (send_close && !immediate) {
    closing_ = true;
    close_pending_ = true;
    close_deadline_ = Clock() + 3 * Pto(false);
  } else if (!immediate) {
    draining_ = true;
    close_deadline_ = Clock() + 3 * Pto(false);
  } else {
    finished_ = true;
  }
  WakeApplication();
  WakeAllStreams();
  WakeSender();
}

void Core::Fault(const Error& error) {
  if (close_reason_) return;
  close_application_ = false;
  close_code_ = TransportCodeOf(error);
  close_frame_reason_ = ToBytes(AsBytes(std::string_view(error.text()).substr(0, 100)));
  Close({kErrTransport, false, close_code_, error.text()},
        Error(error.text(), Error(kErrTransport)), true, false);
}

void Core::Abandon(const Error& error) {
  {
    const std::lock_guard lock(mutex_);
    if (!close_reason_) {
      close_reason_ = CloseReason{kErrTransport, false, 0, error.text()};
      // Once there is a connection, what its streams carried stops short, as on a socket that its
      // peer reset, whatever the socket said: an end of its own among them, as a layer beneath
      // gives whose carrier ended.
      close_error_ = handshake_complete_ ? Error(kErrConnectionReset, error.text()) : error;
    }
    finished_ = true;
    WakeAllStreams();
  }
  WakeApplication();
  WakeSender();
}

void Core::CloseWithError(uint64_t code, std::string_view reason) {
  const std::lock_guard lock(mutex_);
  if (close_reason_) return;
  close_application_ = true;
  close_code_ = code;
  close_frame_reason_ = ToBytes(AsBytes(reason.substr(0, 512)));
  Close({kErrApplicationClose, false, code, std::string(reason)},
        Error(kErrApplicationClose,
              fmt::format("{}: {:#x} {}", kErrApplicationClose.text, code, reason)),
        true, false);
}

bool Core::IsClosed() const {
  const std::lock_guard lock(mutex_);
  return close_reason_.has_value();
}

std::optional<std::vector<uint32_t>> Core::VersionNegotiation() const {
  const std::lock_guard lock(mutex_);
  return version_negotiation_;
}

Status Core::WaitHandshake(const Context& ctx) {
  Lock lock(mutex_);
  return WaitFor(lock, ctx, kNoDeadline, [&] { return handshake_complete_; });
}

Status Core::WaitEarly(const Context& ctx) {
  Lock lock(mutex_);
  return WaitFor(lock, ctx, kNoDeadline,
                 [&] { return handshake_complete_ || zero_rtt_keys_.has_value(); });
}

std::optional<CloseReason> Core::Reason() const {
  const std::lock_guard lock(mutex_);
  return close_reason_;
}

ConnectionState Core::State() const {
  const std::lock_guard lock(mutex_);
  ConnectionState state;
  if (session_) state.tls = session_->state;
  state.version = version_;
  state.handshake_complete = handshake_complete_;
  state.used_0rtt = early_accepted_;
  state.datagrams = config_.datagrams && peer_params_ && peer_params_->max_datagram_frame_size > 0;
  return state;
}

Result<crypto::Secret> Core::ExportKeyingMaterial(std::string_view label, ByteView context,
                                                  size_t size) {
  Lock lock(mutex_);
  // The handshake ends, or fails and closes the connection, within its own time-out.
  TRY(WaitFor(lock, Context(), kNoDeadline, [&] { return session_.has_value(); }));
  return session_->exporter.Export(label, context, size);
}

void Core::SetCongestionController(CongestionControllerPtr controller) {
  if (controller == nullptr) return;
  const std::lock_guard lock(mutex_);
  controller->SetRttStats(&rtt_);
  controller->SetMaxDatagramSize(static_cast<ByteCount>(path_mtu_));
  controller_ = std::move(controller);
}

Stats Core::GetStats() const {
  const std::lock_guard lock(mutex_);
  Stats stats = stats_;
  stats.path_mtu = path_mtu_;
  return stats;
}

NetAddr Core::LocalAddr() const { return settings_.packets->LocalAddr(); }

NetAddr Core::RemoteAddr() const {
  const std::lock_guard lock(mutex_);
  return peer_;
}

std::string Core::Describe() const {
  const std::lock_guard lock(mutex_);
  const Space& app = spaces_[kApplicationLevel];
  std::string text = fmt::format(
      "in flight {} window {} sent {} eliciting {} largest acked {} next pn {} pto count {} "
      "loss time {} send queue {} credit {}/{} recv {}/{} read {} received ranges {} ack pending "
      "{} sending {} path check {}",
      app_bytes_in_flight_, controller_->GetCongestionWindow(), app.sent.size(),
      app.eliciting_in_flight, app.largest_acked, app.next_pn, pto_count_,
      app.loss_time != TimePoint{}, send_queue_.size(), sent_data_, send_max_data_, recv_data_,
      recv_max_data_, read_data_, app.received.size(), app.ack_pending, in_send_,
      path_check_ ? fmt::format("{} of {}, attempt {}", path_check_->sent,
                                3 * path_check_->received, path_check_->attempts)
                  : "none");
  for (const auto& [id, stream] : streams_) {
    text += fmt::format(
        "; stream {} base {} next {} end {} max {} lost {} fin {}/{}/{} recv {}/{}/{} max {}", id,
        stream.send_base, stream.send_next, stream.send_end, stream.send_max,
        stream.send_lost.size(), stream.fin_queued, stream.fin_sent, stream.fin_acked,
        stream.recv_read, stream.recv_contiguous, stream.recv_highest, stream.recv_max);
  }
  return text;
}

void Core::Ping() {
  {
    const std::lock_guard lock(mutex_);
    if (closing_ || draining_ || finished_) return;
    keep_alive_pending_ = true;
    padded_ping_pending_ = is_client();
  }
  WakeSender();
}

void Core::RequestKeyUpdate() {
  {
    const std::lock_guard lock(mutex_);
    key_update_requested_ = true;
  }
  WakeSender();
}

void Core::Skip(Duration duration) {
  {
    const std::lock_guard lock(mutex_);
    skipped_ += duration;
  }
  WakeSender();
}

uint64_t Core::key_updates() const {
  const std::lock_guard lock(mutex_);
  return key_updates_;
}

size_t Core::MaxDatagramPayload() const {
  const std::lock_guard lock(mutex_);
  if (!config_.datagrams || !peer_params_ || peer_params_->max_datagram_frame_size == 0) return 0;
  const size_t packet_overhead = 1 + peer_ids_.front().id.size() + 4 + kTagSize + 3;
  const size_t by_path = path_mtu_ > packet_overhead ? path_mtu_ - packet_overhead : 0;
  const size_t by_peer = peer_params_->max_datagram_frame_size > 3
                             ? static_cast<size_t>(peer_params_->max_datagram_frame_size - 3)
                             : 0;
  return std::min(by_path, by_peer);
}

Status Core::SendDatagram(std::span<const ByteView> parts, const Context* wait) {
  size_t size = 0;
  for (const ByteView part : parts) size += part.size();
  const size_t largest = MaxDatagramPayload();
  // Copied before the lock, which the connection's loop waits for meanwhile.
  Buffer datagram;
  if (size <= largest) {
    datagram = Buffer(size);
    size_t at = 0;
    for (const ByteView part : parts) at += CopyBytes(datagram.span().subspan(at), part);
  }
  {
    Lock lock(mutex_);
    TRY(CheckDatagram(size, largest));
    if (datagrams_out_.size() >= kMaxDatagramsOut) {
      if (wait == nullptr) return {};
      TRY(WaitFor(lock, *wait, kNoDeadline, [&] {
        if (datagrams_out_.size() < kMaxDatagramsOut) return true;
        datagram_room_wanted_ = true;
        return false;
      }));
    }
    datagrams_out_.push_back(std::move(datagram));
  }
  WakeSender();
  return {};
}

Status Core::SendDatagrams(ByteView prefix, std::span<const ByteView> payloads, const Context& wait,
                           size_t& queued) {
  queued = 0;
  const size_t largest = MaxDatagramPayload();
  // Copied before the lock, as one alone is, up to the first that is too large.
  boost::container::small_vector<Buffer, 64> datagrams;
  for (const ByteView payload : payloads) {
    if (prefix.size() + payload.size() > largest) break;
    Buffer& datagram = datagrams.emplace_back(prefix.size() + payload.size());
    CopyBytes(datagram.span(), prefix);
    CopyBytes(datagram.span().subspan(prefix.size()), payload);
  }
  const Status status = [&]() -> Status {
    Lock lock(mutex_);
    for (Buffer& datagram : datagrams) {
      TRY(CheckDatagram(datagram.size(), largest));
      if (datagrams_out_.size() >= kMaxDatagramsOut) {
        // The sender makes room by sending what is queued, which it is told of first.
        WakeSender();
        TRY(WaitFor(lock, wait, kNoDeadline, [&] {
          if (datagrams_out_.size() < kMaxDatagramsOut) return true;
          datagram_room_wanted_ = true;
          return false;
        }));
      }
      datagrams_out_.push_back(std::move(datagram));
      ++queued;
    }
    if (queued < payloads.size()) {
      TRY(CheckDatagram(prefix.size() + payloads[queued].size(), largest));
    }
    return {};
  }();
  if (queued > 0) WakeSender();
  return status;
}

Status Core::CheckDatagram(size_t size, size_t largest) const {
  if (close_reason_) return Fail(close_error_);
  if (!config_.datagrams || (peer_params_ && peer_params_->max_datagram_frame_size == 0)) {
    return Fail(kErrDatagramsDisabled);
  }
  if (size > largest) {
    return Fail(Error(kErrDatagramTooLarge, fmt::format("{}: {} bytes, at most {} fit",
                                                        kErrDatagramTooLarge.text, size, largest)));
  }
  return {};
}

Result<Buffer> Core::ReceiveDatagram(const Context& ctx) {
  Buffer datagram;
  TRY(ReceiveDatagrams(ctx, std::span(&datagram, 1)));
  return datagram;
}

Result<size_t> Core::ReceiveDatagrams(const Context& ctx, std::span<Buffer> datagrams) {
  Lock lock(mutex_);
  if (!config_.datagrams) return Fail(kErrDatagramsDisabled);
  TRY(WaitFor(lock, ctx, kNoDeadline, [&] { return !datagrams_in_.empty(); }));
  size_t count = 0;
  while (count < datagrams.size() && !datagrams_in_.empty()) {
    datagrams[count++] = std::move(datagrams_in_.front());
    datagrams_in_.pop_front();
  }
  return count;
}

}  // namespace kestrune::quic
