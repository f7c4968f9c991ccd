#include "core/Corvane/transport/vmess/mux_frame.h"

#include "core/Corvane/transport/vmess/address.h"

namespace kestrune::vmess {
namespace {

enum Network : uint8_t { kTcp = 1, kUdp = 2 };

Status ReadTarget(ByteReader& metadata, MuxHeader& header) {
  const uint8_t network = TRY(metadata.U8());
  if (network != kTcp && network != kUdp) return Fail("unknown network: {}", network);
  header.udp = network == kUdp;
  header.address = TRY(ReadAddress(metadata));
  return {};
}

}  // namespace

size_t MuxHeaderSize(ByteView bytes) {
  if (bytes.size() < 2) return 2;
  const size_t metadata = LoadBigEndian<uint16_t>(bytes);
  if (metadata < kMinMuxMetadata || metadata > kMaxMuxMetadata) return 2;
  return 2 + metadata + (bytes.size() >= 2 + kMinMuxMetadata && (bytes[5] & kMuxHasData) ? 2 : 0);
}

Result<MuxHeader> ReadMuxHeader(ByteReader& in) {
  const size_t size = TRY(in.U16());
  if (size < kMinMuxMetadata || size > kMaxMuxMetadata) return Fail("invalid metalen");
  const ByteView bytes = TRY(in.Take(size));
  ByteReader metadata(bytes);
  MuxHeader header;
  header.id = TRY(metadata.U16());
  header.status = MuxStatus(TRY(metadata.U8()));
  const uint8_t options = TRY(metadata.U8());
  if (header.status < MuxStatus::kNew || header.status > MuxStatus::kKeepAlive) {
    return Fail("unknown mux status: {}", uint8_t(header.status));
  }
  const bool names_peer =
      header.status == MuxStatus::kKeep && !metadata.empty() && metadata.rest()[0] == kUdp;
  if (header.status == MuxStatus::kNew || names_peer) {
    const Status read = ReadTarget(metadata, header);
    if (!read) return Fail("invalid mux address: {}", read.error().text());
  }
  header.error = header.status == MuxStatus::kEnd && (options & kMuxEndedByError);
  if (options & kMuxHasData) header.data_size = TRY(in.U16());
  return header;
}

Status WriteMuxHeader(ByteWriter& out, const MuxHeader& header) {
  ByteWriter metadata;
  const bool by_error = header.status == MuxStatus::kEnd && header.error;
  metadata.U16(header.id)
      .U8(uint8_t(header.status))
      .U8((header.data_size ? kMuxHasData : 0) | (by_error ? kMuxEndedByError : 0));
  if (header.address.IsValid()) {
    TRY(WriteAddress(metadata.U8(header.udp ? kUdp : kTcp), header.address));
  }
  if (header.global_id) metadata.Put(*header.global_id);
  out.Prefixed(2, metadata.view());
  if (header.data_size) out.U16(*header.data_size);
  return {};
}

}  // namespace kestrune::vmess
