#include "core/Corvane/transport/shadowquic/congestion.h"

#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"

namespace kestrune::shadowquic {

namespace {

void SetBbr(quic::Connection& connection, const Bandwidth& ours) {
  tuic::SetCongestionController(connection, "bbr", ours.cwnd, ours.bbr_profile);
}

}  // namespace

void SetCongestionController(quic::Connection& connection, const Bandwidth& bandwidth) {
  tuic::SetCongestionController(connection, bandwidth.congestion_controller, bandwidth.cwnd,
                                bandwidth.bbr_profile);
}

void SetBrutalCongestionController(quic::Connection& connection, uint64_t bytes_per_second) {
  if (auto brutal = tuic::congestion_v2::BrutalSender::New(bytes_per_second)) {
    connection.SetCongestionController(std::move(brutal));
  }
}

void ChooseAsClient(quic::Connection& connection, const Bandwidth& ours, uint64_t server_receive,
                    bool server_chose_bbr) {
  const uint64_t rate =
      server_receive == 0 ? ours.send_bps : std::min(server_receive, ours.send_bps);
  if (server_chose_bbr || rate == 0) return SetBbr(connection, ours);
  SetBrutalCongestionController(connection, rate);
}

Result<bool> ChooseAsServer(quic::Connection& connection, const Bandwidth& ours,
                            bool ignore_client_bandwidth, uint64_t client_receive) {
  if (ours.receive_bps != 0 && ignore_client_bandwidth && client_receive == 0) {
    return Fail(kErrBrutalNegotiationFailed);
  }
  if ((ours.receive_bps == 0 && ignore_client_bandwidth) || client_receive == 0) {
    SetBbr(connection, ours);
    return true;
  }
  SetBrutalCongestionController(
      connection, ours.send_bps == 0 ? client_receive : std::min(client_receive, ours.send_bps));
  return false;
}

}  // namespace kestrune::shadowquic
