// Reaches destinations through a GOST relay server: every stream and every UDP association is a
// connection of its own to the relay.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"

namespace kestrune::outbound {

struct GostRelayOption : ServerOption {
  bool forward = false;
  bool tls = false;
  bool mux = false;
  std::string sni;
  std::string username;
  std::string password;
  CertificateOptions certificates;
  std::string client_fingerprint;

  static void Describe(FieldTable<GostRelayOption>& field);
};

Result<BasePtr> NewGostRelay(const GostRelayOption& option);

}  // namespace kestrune::outbound
