// Which congestion controller a ShadowQUIC connection runs: the one its configuration names, and
// after the two ends have told each other their download rates, Brutal at a rate both can take, or
// BBR where a rate is missing.
#pragma once

#include <cstdint>
#include <string>

#include "core/wire/quic/connection.h"

namespace kestrune::shadowquic {

struct Bandwidth {
  std::string congestion_controller;
  uint64_t send_bps = 0;  // bytes per second; 0 is not set
  uint64_t receive_bps = 0;
  int cwnd = 0;  // packets; 0 is 32
  std::string bbr_profile;
};

inline constexpr ErrorCode kErrBrutalNegotiationFailed{"shadowquic: brutal negotiation failed"};

// The configuration's controller.
void SetCongestionController(quic::Connection& connection, const Bandwidth& bandwidth);
// Nothing for a rate of 0.
void SetBrutalCongestionController(quic::Connection& connection, uint64_t bytes_per_second);

// The client, given the server's download rate and whether it chose BBR.
void ChooseAsClient(quic::Connection& connection, const Bandwidth& ours, uint64_t server_receive,
                    bool server_chose_bbr);
// The server, given the client's download rate: whether it chose BBR, or
// kErrBrutalNegotiationFailed when it ignores clients' rates and the client named none.
Result<bool> ChooseAsServer(quic::Connection& connection, const Bandwidth& ours,
                            bool ignore_client_bandwidth, uint64_t client_receive);

}  // namespace kestrune::shadowquic
