// The `tlsmirror-opts` of a VMess proxy, which Build turns into the TLS mirror's settings. Nothing
// is checked here: the mirror checks the key and the script when it dials.
#pragma once

#include "base/record.h"
#include "core/Corvane/transport/tlsmirror/config.h"

namespace kestrune::outbound {

struct TLSMirrorTimeSpec {
  uint64_t base_nanoseconds = 0;
  uint64_t uniform_random_multiplier_nanoseconds = 0;

  tlsmirror::TimeSpec Build() const;
  static void Describe(FieldTable<TLSMirrorTimeSpec>& field);
};

struct TLSMirrorTransportLayerPadding {
  bool enabled = false;

  tlsmirror::TransportLayerPadding Build() const;
  static void Describe(FieldTable<TLSMirrorTransportLayerPadding>& field);
};

struct TLSMirrorConnectionEnrolment {
  std::string primary_ingress_outbound;
  std::string primary_egress_outbound;

  tlsmirror::ConnectionEnrolment Build() const;
  static void Describe(FieldTable<TLSMirrorConnectionEnrolment>& field);
};

struct TLSMirrorTrafficHeader {
  std::string name;
  std::string value;
  std::vector<std::string> values;

  tlsmirror::TrafficHeader Build() const;
  static void Describe(FieldTable<TLSMirrorTrafficHeader>& field);
};

struct TLSMirrorTrafficTransferCandidate {
  int32_t weight = 0;
  int64_t goto_location = 0;

  tlsmirror::TrafficTransferCandidate Build() const;
  static void Describe(FieldTable<TLSMirrorTrafficTransferCandidate>& field);
};

struct TLSMirrorTrafficStep {
  std::string name;
  std::string host;
  std::string path;
  std::string method;
  std::vector<TLSMirrorTrafficHeader> headers;
  std::vector<TLSMirrorTrafficTransferCandidate> next_step;
  bool connection_ready = false;
  bool connection_recall_exit = false;
  TLSMirrorTimeSpec wait_time;
  bool h2_do_not_wait_for_download_finish = false;

  tlsmirror::TrafficStep Build() const;
  static void Describe(FieldTable<TLSMirrorTrafficStep>& field);
};

struct TLSMirrorTrafficGenerator {
  std::vector<TLSMirrorTrafficStep> steps;

  // None without steps.
  std::optional<tlsmirror::TrafficGenerator> Build() const;
  static void Describe(FieldTable<TLSMirrorTrafficGenerator>& field);
};

struct TLSMirrorOptions {
  std::string primary_key;
  std::vector<uint16_t> explicit_nonce_ciphersuites;
  TLSMirrorTimeSpec defer_instance_derived_write_time;
  TLSMirrorTransportLayerPadding transport_layer_padding;
  std::optional<TLSMirrorConnectionEnrolment> connection_enrolment;
  TLSMirrorTrafficGenerator embedded_traffic_generator;
  bool sequence_watermarking_enabled = false;

  // None without a primary key, whatever else is given.
  std::optional<tlsmirror::Config> Build() const;
  static void Describe(FieldTable<TLSMirrorOptions>& field);
};

}  // namespace kestrune::outbound
