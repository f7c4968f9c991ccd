#include "core/Corvane/listener/config/tuic.h"

namespace kestrune::listener {

void TuicServer::Describe(FieldTable<TuicServer>& field) {
  field("enable", &TuicServer::enable);
  field("listen", &TuicServer::listen);
  field("token", &TuicServer::token, kOmitEmpty | kSecret);
  field("users", &TuicServer::users, kOmitEmpty | kSecret);
  field("certificate", &TuicServer::certificate);
  field("private-key", &TuicServer::private_key, kSecret);
  field("client-auth-type", &TuicServer::client_auth_type, kOmitEmpty);
  field("client-auth-cert", &TuicServer::client_auth_cert, kOmitEmpty);
  field("ech-key", &TuicServer::ech_key, kSecret);
  field("congestion-controller", &TuicServer::congestion_controller, kOmitEmpty);
  field("max-idle-time", &TuicServer::max_idle_time, kOmitEmpty);
  field("authentication-timeout", &TuicServer::authentication_timeout, kOmitEmpty);
  field("alpn", &TuicServer::alpn, kOmitEmpty);
  field("max-udp-relay-packet-size", &TuicServer::max_udp_relay_packet_size, kOmitEmpty);
  field("max-datagram-frame-size", &TuicServer::max_datagram_frame_size, kOmitEmpty);
  field("cwnd", &TuicServer::cwnd, kOmitEmpty);
  field("bbr-profile", &TuicServer::bbr_profile, kOmitEmpty);
}

}  // namespace kestrune::listener
