#include "core/Corvane/adapter/outbound/tlsmirror_options.h"

namespace kestrune::outbound {

tlsmirror::TimeSpec TLSMirrorTimeSpec::Build() const {
  return {base_nanoseconds, uniform_random_multiplier_nanoseconds};
}

void TLSMirrorTimeSpec::Describe(FieldTable<TLSMirrorTimeSpec>& field) {
  field("base-nanoseconds", &TLSMirrorTimeSpec::base_nanoseconds);
  field("uniform-random-multiplier-nanoseconds",
        &TLSMirrorTimeSpec::uniform_random_multiplier_nanoseconds);
}

tlsmirror::TransportLayerPadding TLSMirrorTransportLayerPadding::Build() const { return {enabled}; }

void TLSMirrorTransportLayerPadding::Describe(FieldTable<TLSMirrorTransportLayerPadding>& field) {
  field("enabled", &TLSMirrorTransportLayerPadding::enabled);
}

tlsmirror::ConnectionEnrolment TLSMirrorConnectionEnrolment::Build() const {
  return {primary_ingress_outbound, primary_egress_outbound};
}

void TLSMirrorConnectionEnrolment::Describe(FieldTable<TLSMirrorConnectionEnrolment>& field) {
  field("primary-ingress-outbound", &TLSMirrorConnectionEnrolment::primary_ingress_outbound);
  field("primary-egress-outbound", &TLSMirrorConnectionEnrolment::primary_egress_outbound);
}

tlsmirror::TrafficHeader TLSMirrorTrafficHeader::Build() const { return {name, value, values}; }

void TLSMirrorTrafficHeader::Describe(FieldTable<TLSMirrorTrafficHeader>& field) {
  field("name", &TLSMirrorTrafficHeader::name);
  field("value", &TLSMirrorTrafficHeader::value);
  field("values", &TLSMirrorTrafficHeader::values);
}

tlsmirror::TrafficTransferCandidate TLSMirrorTrafficTransferCandidate::Build() const {
  return {weight, goto_location};
}

void TLSMirrorTrafficTransferCandidate::Describe(
    FieldTable<TLSMirrorTrafficTransferCandidate>& field) {
  field("weight", &TLSMirrorTrafficTransferCandidate::weight);
  field("goto-location", &TLSMirrorTrafficTransferCandidate::goto_location);
}

tlsmirror::TrafficStep TLSMirrorTrafficStep::Build() const {
  tlsmirror::TrafficStep step{.name = name, .host = host, .path = path, .method = method};
  for (const TLSMirrorTrafficHeader& header : headers) step.headers.push_back(header.Build());
  for (const auto& candidate : next_step) step.next_step.push_back(candidate.Build());
  step.connection_ready = connection_ready;
  step.connection_recall_exit = connection_recall_exit;
  step.wait_time = wait_time.Build();
  step.h2_do_not_wait_for_download_finish = h2_do_not_wait_for_download_finish;
  return step;
}

void TLSMirrorTrafficStep::Describe(FieldTable<TLSMirrorTrafficStep>& field) {
  field("name", &TLSMirrorTrafficStep::name);
  field("host", &TLSMirrorTrafficStep::host);
  field("path", &TLSMirrorTrafficStep::path);
  field("method", &TLSMirrorTrafficStep::method);
  field("headers", &TLSMirrorTrafficStep::headers);
  field("next-step", &TLSMirrorTrafficStep::next_step);
  field("connection-ready", &TLSMirrorTrafficStep::connection_ready);
  field("connection-recall-exit", &TLSMirrorTrafficStep::connection_recall_exit);
  field("wait-time", &TLSMirrorTrafficStep::wait_time);
  field("h2-do-not-wait-for-download-finish",
        &TLSMirrorTrafficStep::h2_do_not_wait_for_download_finish);
}

std::optional<tlsmirror::TrafficGenerator> TLSMirrorTrafficGenerator::Build() const {
  if (steps.empty()) return std::nullopt;
  tlsmirror::TrafficGenerator generator;
  for (const TLSMirrorTrafficStep& step : steps) generator.steps.push_back(step.Build());
  return generator;
}

void TLSMirrorTrafficGenerator::Describe(FieldTable<TLSMirrorTrafficGenerator>& field) {
  field("steps", &TLSMirrorTrafficGenerator::steps);
}

std::optional<tlsmirror::Config> TLSMirrorOptions::Build() const {
  if (primary_key.empty()) return std::nullopt;
  tlsmirror::Config config{
      .primary_key = primary_key,
      .explicit_nonce_cipher_suites = explicit_nonce_ciphersuites,
      .defer_instance_derived_write = defer_instance_derived_write_time.Build(),
      .transport_layer_padding = transport_layer_padding.Build(),
      .sequence_watermarking_enabled = sequence_watermarking_enabled,
      .embedded_traffic_generator = embedded_traffic_generator.Build()};
  if (connection_enrolment) config.connection_enrolment = connection_enrolment->Build();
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
