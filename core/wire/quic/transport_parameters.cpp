#include "core/wire/quic/transport_parameters.h"

#include "core/wire/quic/transport_error.h"
#include "core/wire/quic/varint.h"

namespace kestrune::quic {
namespace {

enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kMaxStreamDataBidiLocal = 0x05,
  kMaxStreamDataBidiRemote = 0x06,
  kMaxStreamDataUni = 0x07,
  kMaxStreamsBidi = 0x08,
  kMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kVersionInformation = 0x11,
  kMaxDatagramFrameSize = 0x20,
};

constexpr uint64_t kMaxStreams = uint64_t{1} << 60;

Failure Bad(std::string_view what) {
  return Violation(TransportCode::kTransportParameterError, what);
}

Result<uint64_t> Integer(ByteView value) {
  ByteReader reader(value);
  auto number = ReadVarint(reader);
  if (!number || !reader.empty()) return Bad("malformed integer parameter");
  return *number;
}

Result<Bytes> ConnectionId(ByteView value) {
  if (value.size() > 20) return Bad("connection id too long");
  return ToBytes(value);
}

void PutInteger(ByteWriter& writer, uint64_t id, uint64_t value) {
  WriteVarint(writer, id);
  WriteVarint(writer, VarintSize(value));
  WriteVarint(writer, value);
}

void PutBytes(ByteWriter& writer, uint64_t id, ByteView value) {
  WriteVarint(writer, id);
  WriteVarint(writer, value.size());
  writer.Put(value);
}

}  // namespace

Result<TransportParameters> TransportParameters::Decode(ByteView bytes, bool from_server) {
  TransportParameters parameters;
  ByteReader reader(bytes);
  std::vector<uint64_t> seen;
  while (!reader.empty()) {
    auto id = ReadVarint(reader);
    auto size = id ? ReadVarint(reader) : id;
    if (!size || *size > reader.remaining()) return Bad("truncated parameter");
    const ByteView value = *reader.Take(*size);
    if (*id < 0x40) {
      if (std::find(seen.begin(), seen.end(), *id) != seen.end()) return Bad("repeated parameter");
      seen.push_back(*id);
    }
    const bool server_only = *id == kOriginalDcid || *id == kStatelessResetToken ||
                             *id == kPreferredAddress || *id == kRetryScid;
    if (server_only && !from_server) return Bad("client sent a server's parameter");
    switch (*id) {
      case kOriginalDcid:
        parameters.original_destination_connection_id = TRY(ConnectionId(value));
        break;
      case kMaxIdleTimeout:
        parameters.max_idle_timeout_ms = TRY(Integer(value));
        break;
      case kStatelessResetToken:
        if (value.size() != 16) return Bad("reset token of a bad length");
        parameters.stateless_reset_token.emplace();
        CopyBytes(*parameters.stateless_reset_token, value);
        break;
      case kMaxUdpPayloadSize:
        parameters.max_udp_payload_size = TRY(Integer(value));
        if (parameters.max_udp_payload_size < 1200) return Bad("max_udp_payload_size below 1200");
        break;
      case kInitialMaxData:
        parameters.initial_max_data = TRY(Integer(value));
        break;
      case kMaxStreamDataBidiLocal:
        parameters.initial_max_stream_data_bidi_local = TRY(Integer(value));
        break;
      case kMaxStreamDataBidiRemote:
        parameters.initial_max_stream_data_bidi_remote = TRY(Integer(value));
        break;
      case kMaxStreamDataUni:
        parameters.initial_max_stream_data_uni = TRY(Integer(value));
        break;
      case kMaxStreamsBidi:
        parameters.initial_max_streams_bidi = TRY(Integer(value));
        if (parameters.initial_max_streams_bidi > kMaxStreams)
          return Bad("stream limit above 2^60");
        break;
      case kMaxStreamsUni:
        parameters.initial_max_streams_uni = TRY(Integer(value));
        if (parameters.initial_max_streams_uni > kMaxStreams) return Bad("stream limit above 2^60");
        break;
      case kAckDelayExponent:
        parameters.ack_delay_exponent = TRY(Integer(value));
        if (parameters.ack_delay_exponent > 20) return Bad("ack_delay_exponent above 20");
        break;
      case kMaxAckDelay:
        parameters.max_ack_delay_ms = TRY(Integer(value));
        if (parameters.max_ack_delay_ms >= (1 << 14)) return Bad("max_ack_delay too large");
        break;
      case kDisableActiveMigration:
        if (!value.empty()) return Bad("disable_active_migration with a value");
        parameters.disable_active_migration = true;
        break;
      case kPreferredAddress:
        // We never move to it, so only its shape is checked.
        if (value.size() < 4 + 2 + 16 + 2 + 1 + 16) return Bad("short preferred_address");
        break;
      case kActiveConnectionIdLimit:
        parameters.active_connection_id_limit = TRY(Integer(value));
        if (parameters.active_connection_id_limit < 2)
          return Bad("active_connection_id_limit below 2");
        break;
      case kInitialScid:
        parameters.initial_source_connection_id = TRY(ConnectionId(value));
        break;
      case kRetryScid:
        parameters.retry_source_connection_id = TRY(ConnectionId(value));
        break;
      case kVersionInformation: {
        if (value.empty() || value.size() % 4 != 0) return Bad("malformed version_information");
        std::vector<uint32_t> versions;
        ByteReader list(value);
        while (!list.empty()) {
          const uint32_t version = *list.U32();
          if (version == 0) return Bad("version 0 in version_information");
          if (versions.size() < 64) versions.push_back(version);
        }
        parameters.versions = std::move(versions);
        break;
      }
      case kMaxDatagramFrameSize:
        parameters.max_datagram_frame_size = TRY(Integer(value));
        break;
      default:
        break;  // unknown and grease parameters are ignored
    }
  }
  return parameters;
}

Duration TransportParameters::IdleTimeout() const {
  // A varint holds no more than 2^62 - 1.
  return FromMilliseconds(static_cast<int64_t>(max_idle_timeout_ms));
}

Bytes TransportParameters::Encode() const {
  ByteWriter writer;
  if (original_destination_connection_id) {
    PutBytes(writer, kOriginalDcid, *original_destination_connection_id);
  }
  if (max_idle_timeout_ms != 0) PutInteger(writer, kMaxIdleTimeout, max_idle_timeout_ms);
  if (stateless_reset_token) PutBytes(writer, kStatelessResetToken, *stateless_reset_token);
  if (max_udp_payload_size != 65527) PutInteger(writer, kMaxUdpPayloadSize, max_udp_payload_size);
  PutInteger(writer, kInitialMaxData, initial_max_data);
  PutInteger(writer, kMaxStreamDataBidiLocal, initial_max_stream_data_bidi_local);
  PutInteger(writer, kMaxStreamDataBidiRemote, initial_max_stream_data_bidi_remote);
  PutInteger(writer, kMaxStreamDataUni, initial_max_stream_data_uni);
  PutInteger(writer, kMaxStreamsBidi, initial_max_streams_bidi);
  PutInteger(writer, kMaxStreamsUni, initial_max_streams_uni);
  if (ack_delay_exponent != 3) PutInteger(writer, kAckDelayExponent, ack_delay_exponent);
  if (max_ack_delay_ms != 25) PutInteger(writer, kMaxAckDelay, max_ack_delay_ms);
  if (disable_active_migration) PutBytes(writer, kDisableActiveMigration, {});
  if (active_connection_id_limit != 2) {
    PutInteger(writer, kActiveConnectionIdLimit, active_connection_id_limit);
  }
  if (initial_source_connection_id) PutBytes(writer, kInitialScid, *initial_source_connection_id);
  if (retry_source_connection_id) PutBytes(writer, kRetryScid, *retry_source_connection_id);
  if (versions) {
    ByteWriter list;
    for (const uint32_t version : *versions) list.U32(version);
    PutBytes(writer, kVersionInformation, list.view());
  }
  if (max_datagram_frame_size != 0) {
    PutInteger(writer, kMaxDatagramFrameSize, max_datagram_frame_size);
  }
  return writer.Take();
}

}  // namespace kestrune::quic
