// The TUIC server, for `listeners` entries and for the general section's `tuic-server`: QUIC on
// each UDP address, version 4 for the tokens and version 5 for the users.
#pragma once

#include "core/Corvane/listener/base/named.h"
#include "core/Corvane/listener/bridge/handler.h"
#include "core/Corvane/listener/config/tuic.h"
#include "core/Corvane/transport/tuic/types.h"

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

// Hands each stream, in a task of its own, and each datagram to `handler`, as the user's whom the
// server names; the TUIC and ShadowQUIC servers share it.
tuic::Handlers BridgeHandlers(const bridge::ListenerHandler& handler);

// Serves the record on the addresses of `site`.
Result<MultiAddrListenerPtr> OpenTuic(TuicServer config, const Site& site,
                                      const bridge::MuxOption& mux = {});

}  // namespace kestrune::listener
