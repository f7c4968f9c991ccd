// The TUIC server, for `listeners` entries and for the general section's `tuic-server`: QUIC on
// each UDP address, version 4 for the tokens and version 5 for the users.
#pragma once

#include "core/Corvane/listener/base/named.h"
#include "core/Corvane/listener/bridge/handler.h"
#include "core/Corvane/listener/config/tuic.h"

namespace kestrune::listener {

struct TuicOption : BaseOption {
  std::vector<std::string> token;
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string congestion_controller = "bbr";
  int max_idle_time = 15000;
  int authentication_timeout = 1000;
  std::vector<std::string> alpn = {"h3"};
  int max_udp_relay_packet_size = 1500;
  int cwnd = 0;
  std::string bbr_profile;
  bridge::MuxOption mux_option;

  static void Describe(FieldTable<TuicOption>& field);
};

Result<InboundListenerPtr> NewTuic(const TuicOption& option);

// Serves the record on the addresses of `site`.
Result<MultiAddrListenerPtr> OpenTuic(TuicServer config, const Site& site,
                                      const bridge::MuxOption& mux = {});

}  // namespace kestrune::listener
