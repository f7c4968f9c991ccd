// The settings of a TLS mirror, which both ends share, and the carrier traffic script of a client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/record.h"
#include "base/result.h"

namespace kestrune::tlsmirror {

// A wait of `base` plus a random part below `uniform_random_multiplier` (an exclusive bound, not a
// factor), in nanoseconds.
struct TimeSpec {
  uint64_t base_nanoseconds = 0;
  uint64_t uniform_random_multiplier_nanoseconds = 0;

  Duration Draw() const;
  static void Describe(FieldTable<TimeSpec>& field);
};

struct TransportLayerPadding {
  bool enabled = false;

  static void Describe(FieldTable<TransportLayerPadding>& field);
};

// The outbounds that reach the server for enrolment. Only whether the egress is named matters here.
struct ConnectionEnrolment {
  std::string primary_ingress_outbound;
  std::string primary_egress_outbound;

  static void Describe(FieldTable<ConnectionEnrolment>& field);
};

struct TrafficHeader {
  std::string name;
  std::string value;
  std::vector<std::string> values;

  static void Describe(FieldTable<TrafficHeader>& field);
};

struct TrafficTransferCandidate {
  int32_t weight = 0;
  int64_t goto_location = 0;

  static void Describe(FieldTable<TrafficTransferCandidate>& field);
};

struct TrafficStep {
  std::string name;
  std::string host;
  std::string path;
  std::string method;
  std::vector<TrafficHeader> headers;
  std::vector<TrafficTransferCandidate> next_step;
  bool connection_ready = false;
  bool connection_recall_exit = false;
  TimeSpec wait_time;
  bool h2_do_not_wait_for_download_finish = false;

  static void Describe(FieldTable<TrafficStep>& field);
};

struct TrafficGenerator {
  std::vector<TrafficStep> steps;

  static void Describe(FieldTable<TrafficGenerator>& field);
};

struct Config {
  std::string primary_key;  // standard base64 of 32 bytes
  std::vector<uint16_t> explicit_nonce_cipher_suites;
  TimeSpec defer_instance_derived_write;
  TransportLayerPadding transport_layer_padding;
  std::optional<ConnectionEnrolment> connection_enrolment;
  bool sequence_watermarking_enabled = false;
  std::optional<TrafficGenerator> embedded_traffic_generator;
};

}  // namespace kestrune::tlsmirror
