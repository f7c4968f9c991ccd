// The `tlsmirror-opts` of a VMess proxy, which Build turns into the TLS mirror's settings. Nothing
// is checked here: the mirror checks the key and the script when it dials.
#pragma once

#include "base/record.h"
#include "core/Corvane/transport/tlsmirror/config.h"

namespace kestrune::outbound {

struct TLSMirrorOptions {
  std::string primary_key;
  std::vector<uint16_t> explicit_nonce_ciphersuites;
  tlsmirror::TimeSpec defer_instance_derived_write_time;
  tlsmirror::TransportLayerPadding transport_layer_padding;
  std::optional<tlsmirror::ConnectionEnrolment> connection_enrolment;
  tlsmirror::TrafficGenerator embedded_traffic_generator;
  bool sequence_watermarking_enabled = false;

  // None without a primary key, whatever else is given; a script without steps is none either.
  std::optional<tlsmirror::Config> Build() const;
  static void Describe(FieldTable<TLSMirrorOptions>& field);
};

}  // namespace kestrune::outbound
