// Resumption and 0-RTT: the tickets that a server gives and a client keeps, the limits that a
// client remembers with them, and what each end does with what is sent before the handshake ends.
#include "core/wire/crypto/digest.h"
#include "core/wire/quic/core.h"
#include "core/wire/tls/session_cache.h"
#include "core/wire/tls/session_ticket.h"

namespace kestrune::quic {
namespace {

// What a client may take over from a server's earlier parameters: its limits, and nothing that
// names that connection.
TransportParameters Remembered(const TransportParameters& theirs) {
  // The same selection is digested in EarlyContext, so a field added here also changes the context
  // that new tickets are bound to. Whatever is not copied keeps its default.
  TransportParameters kept;
  kept.active_connection_id_limit = theirs.active_connection_id_limit;
  kept.initial_max_data = theirs.initial_max_data;
  kept.initial_max_stream_data_bidi_local = theirs.initial_max_stream_data_bidi_local;
  kept.initial_max_stream_data_bidi_remote = theirs.initial_max_stream_data_bidi_remote;
  kept.initial_max_stream_data_uni = theirs.initial_max_stream_data_uni;
  kept.initial_max_streams_bidi = theirs.initial_max_streams_bidi;
  kept.initial_max_streams_uni = theirs.initial_max_streams_uni;
  kept.max_datagram_frame_size = theirs.max_datagram_frame_size;
  return kept;
}

// True as soon as one limit is smaller, however much the others have grown; equal limits pass.
// With 100 bidirectional streams remembered, 100 now is fine and 99 is not. It compares the fields
// that Remembered copies, and the two lists have to stay in step: a field compared here but not
// copied there would be measured against its default.
bool Lowers(const TransportParameters& now, const TransportParameters& before) {
  return now.active_connection_id_limit < before.active_connection_id_limit ||
         now.initial_max_data < before.initial_max_data ||
         now.initial_max_stream_data_bidi_local < before.initial_max_stream_data_bidi_local ||
         now.initial_max_stream_data_bidi_remote < before.initial_max_stream_data_bidi_remote ||
         now.initial_max_stream_data_uni < before.initial_max_stream_data_uni ||
         now.initial_max_streams_bidi < before.initial_max_streams_bidi ||
         now.initial_max_streams_uni < before.initial_max_streams_uni ||
         now.max_datagram_frame_size < before.max_datagram_frame_size;
}

}  // namespace

// The version is part of the key, so a ticket got under one version is not found when connecting
// with another. That matters because the packet keys for early data are made for version_.
std::string Core::TicketKey(uint32_t version) const {
  const tls::ClientConfig& tls = settings_.client_tls;
  return fmt::format("{}\n{:x}", tls::SessionKey(tls.server_name, tls.alpn), version);
}

// Has to run once version_ is set, since the key depends on it. A ticket that does not qualify for
// early data is still handed over for resumption; a missing or undecodable one leaves the
// handshake a full one.
void Core::TakeTicket(tls::ClientConfig& client) {
  if (config_.session_cache == nullptr) return;
  const auto encoded = config_.session_cache->Take(TicketKey(version_));
  if (!encoded) return;
  auto ticket = tls::ClientTicket::Decode(*encoded);
  if (!ticket) return;
  if (settings_.early && ticket->max_early_data == tls::kQuicMaxEarlyData) {
    // OnTicket stored the server's transport parameters here. Without limits that decode there is
    // nothing to send early data under, so early_data stays off.
    if (auto theirs = TransportParameters::Decode(ticket->application_data, true)) {
      remembered_params_ = Remembered(*theirs);
      client.early_data = true;
    }
  }
  client.ticket = std::move(*ticket);
}

// Used by both ends: a client gets its sending keys for 0-RTT here, a server its reading keys. If
// no keys can be made, the connection simply goes on without early data.
void Core::InstallEarlyKeys(const tls::TrafficSecret& secret) {
  auto keys = PacketKeys::New(version_, *secret.suite, secret.secret);
  if (!keys) return;
  zero_rtt_keys_ = std::move(*keys);
  if (is_client()) {
    // Until the server says otherwise, its limits are those it gave last time.
    if (remembered_params_) (void)ApplyPeerParameters(*remembered_params_);
    app_event_ = true;
    return;
  }
  early_accepted_ = true;
  // The queue is emptied before the loop because ProcessPacket may put packets back into it. The
  // application level covers 0-RTT and 1-RTT alike: 0-RTT packets can be opened now, while 1-RTT
  // ones that still lack keys are queued again.
  auto waiting = std::move(undecryptable_);
  undecryptable_.clear();
  for (auto& [level, packet] : waiting) {
    if (level == kApplicationLevel) {
      ProcessPacket(packet, peer_, Clock(), false);
    } else {
      undecryptable_.emplace_back(level, std::move(packet));
    }
  }
  AnnounceToListener(true);
}

// Runs its course once, as the exchange empties remembered_params_. Dropping the 0-RTT keys comes
// before either outcome, so they are gone whether the server accepted or refused.
Status Core::SettleEarlyData(const TransportParameters& theirs, bool accepted) {
  if (!remembered_params_) return {};
  const TransportParameters remembered = *std::exchange(remembered_params_, std::nullopt);
  if (!zero_rtt_keys_) return {};
  zero_rtt_keys_.reset();
  if (accepted) {
    // Data may already have been sent up to the remembered limits, so a server that accepts it has
    // to keep to them. Had it given 1000 bytes of initial_max_data and now says 900, the
    // connection fails.
    if (Lowers(theirs, remembered)) {
      return Violation(TransportCode::kProtocolViolation,
                       "the server took 0-RTT and lowered the limits it had given");
    }
    early_accepted_ = true;
    return {};
  }
  // Refused: what the 0-RTT packets carried goes again in 1-RTT ones, under the limits that the
  // server gives now. The server never saw those packets.
  Space& app = spaces_[kApplicationLevel];
  // Taken before the loop subtracts anything, because the controller is told what was in flight
  // when the loss was found.
  const uint64_t prior = app_bytes_in_flight_;
  std::vector<LostPacket> lost;
  for (auto it = app.sent.begin(); it != app.sent.end();) {
    SentPacket& packet = it->second;
    if (!packet.zero_rtt) {
      ++it;
      continue;
    }
    if (packet.in_flight) {
      if (packet.ack_eliciting) app.eliciting_in_flight--;
      app_bytes_in_flight_ -= packet.size;
      lost.push_back({static_cast<PacketNumber>(it->first), packet.size});
    }
    // Puts the contents back in line for sending; this has to come before the erase, which
    // destroys the list of frames.
    for (const SentFrame& frame : packet.frames) OnFrameLost(kApplicationLevel, frame);
    it = app.sent.erase(it);
  }
  for (const LostPacket& packet : lost) {
    controller_->OnCongestionEvent(packet.number, packet.bytes, static_cast<ByteCount>(prior));
  }
  if (!lost.empty()) {
    controller_->OnCongestionEventEx(static_cast<ByteCount>(prior), Clock(), {}, lost);
  }
  // Assigned outright and not raised with max, as MAX_DATA is: after a refusal a limit may go
  // down. If 1000 bytes were remembered and 600 are given now, 500 sent bytes still fit, but 700
  // end the connection below.
  peer_params_ = theirs;
  send_max_data_ = theirs.initial_max_data;
  local_limit_[0] = theirs.initial_max_streams_bidi;
  local_limit_[1] = theirs.initial_max_streams_uni;
  bool fits = sent_data_ <= send_max_data_ && local_opened_[0] <= local_limit_[0] &&
              local_opened_[1] <= local_limit_[1];
  for (auto& [id, stream] : streams_) {
    if (!stream.local) continue;
    stream.send_max = InitialSendMax(id);
    fits = fits && stream.send_next <= stream.send_max;
  }
  if (!fits) {
    return Violation(TransportCode::kInternalError,
                     "the server refused 0-RTT and now allows less than was sent in it");
  }
  return {};
}

Bytes Core::EarlyContext() const {
  // Our limits as a client would remember them, with what else the ticket holds it to.
  TransportParameters ours = *TransportParameters::Decode(OurTransportParameters(), true);
  ByteWriter context;
  context.U32(version_).Put(Remembered(ours).Encode());
  return crypto::Digest(crypto::Hash::kSha256, {context.view()});
}

// A ticket is made only if ticket keys are configured and clients are not asked for certificates.
// With 0-RTT switched off its early data size is 0, which TakeTicket accepts for resumption alone.
void Core::IssueTicket() {
  const tls::ServerConfig& tls = settings_.server_tls;
  if (tls.tickets == nullptr || tls.client_auth != tls::ClientAuthType::kNone) return;
  Append(spaces_[kApplicationLevel].crypto.out,
         tls::IssueTicket(*session_, *tls.tickets, tls.now(),
                          config_.allow_0rtt ? tls::kQuicMaxEarlyData : 0, EarlyContext()));
}

Status Core::OnTicket(ByteView message) {
  if (!is_client()) {
    return Violation(TransportCode::kProtocolViolation,
                     "a client sent a message after the handshake");
  }
  auto ticket = tls::ReceiveTicket(*session_, message, settings_.client_tls.now());
  if (!ticket) return Violation(TransportCode::kProtocolViolation, ticket.error().text());
  // A QUIC ticket either forbids early data with 0 or carries the one fixed value; the amount is
  // limited by flow control instead. The check comes before the cache test, so a bad ticket is an
  // error even where none are kept.
  if (ticket->max_early_data != 0 && ticket->max_early_data != tls::kQuicMaxEarlyData) {
    return Violation(TransportCode::kProtocolViolation, "ticket with an early data size for TLS");
  }
  if (config_.session_cache == nullptr) return {};
  ticket->application_data = session_->state.quic_transport_parameters;
  config_.session_cache->Put(TicketKey(version_), ticket->Encode());
  return {};
}

void Core::AnnounceToListener(bool early) {
  const auto registry = settings_.registry.lock();
  // The order of the tests matters: announced_ is set only if the registry still exists. After an
  // early announcement, a later call does nothing.
  if (registry == nullptr || std::exchange(announced_, true)) return;
  registry->Ready(shared_from_this(), early);
}

}  // namespace kestrune::quic
