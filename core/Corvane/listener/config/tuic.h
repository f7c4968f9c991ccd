// The settings of the `tuic-server` section.
#pragma once

#include "base/record.h"

namespace kestrune::listener {

struct TuicServer {
  bool enable = false;
  std::string listen;
  std::vector<std::string> token;
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string congestion_controller;
  int max_idle_time = 0;
  int authentication_timeout = 0;
  std::vector<std::string> alpn;
  int max_udp_relay_packet_size = 0;
  int max_datagram_frame_size = 0;
  int cwnd = 0;
  std::string bbr_profile;

  static void Describe(FieldTable<TuicServer>& field);
};

}  // namespace kestrune::listener
