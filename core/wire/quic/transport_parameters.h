// The transport parameters that each end sends in its half of the TLS handshake.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestrune::quic {

struct TransportParameters {
  // Fails with a transport parameter error. `from_server` says which end sent them: a client may
  // not send the server's own.
  static Result<TransportParameters> Decode(ByteView bytes, bool from_server);
  Bytes Encode() const;

  // max_idle_timeout_ms as a time; zero where there is none.
  Duration IdleTimeout() const;

  std::optional<Bytes> original_destination_connection_id;
  uint64_t max_idle_timeout_ms = 0;
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  uint64_t active_connection_id_limit = 2;
  std::optional<Bytes> initial_source_connection_id;
  std::optional<Bytes> retry_source_connection_id;
  // The chosen version and then the others, where version information was sent.
  std::optional<std::vector<uint32_t>> versions;
  uint64_t max_datagram_frame_size = 0;
};

}  // namespace kestrune::quic
