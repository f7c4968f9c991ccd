#include "core/Corvane/adapter/outbound/tlsmirror_options.h"

namespace kestrune::outbound {

std::optional<tlsmirror::Config> TLSMirrorOptions::Build() const {
  if (primary_key.empty()) return std::nullopt;
  tlsmirror::Config config{.primary_key = primary_key,
                           .explicit_nonce_cipher_suites = explicit_nonce_ciphersuites,
                           .defer_instance_derived_write = defer_instance_derived_write_time,
                           .transport_layer_padding = transport_layer_padding,
                           .connection_enrolment = connection_enrolment,
                           .sequence_watermarking_enabled = sequence_watermarking_enabled};
  if (!embedded_traffic_generator.steps.empty()) {
    config.embedded_traffic_generator = embedded_traffic_generator;
  }
  return config;
}

void TLSMirrorOptions::Describe(FieldTable<TLSMirrorOptions>& field) {
  field("primary-key", &TLSMirrorOptions::primary_key, kSecret);
  field("explicit-nonce-ciphersuites", &TLSMirrorOptions::explicit_nonce_ciphersuites);
  field("defer-instance-derived-write-time", &TLSMirrorOptions::defer_instance_derived_write_time);
  field("transport-layer-padding", &TLSMirrorOptions::transport_layer_padding);
  field("connection-enrolment", &TLSMirrorOptions::connection_enrolment);
  field("embedded-traffic-generator", &TLSMirrorOptions::embedded_traffic_generator);
  field("sequence-watermarking-enabled", &TLSMirrorOptions::sequence_watermarking_enabled);
}

}  // namespace kestrune::outbound
