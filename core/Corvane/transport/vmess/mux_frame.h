// The frames of Mux.Cool, which also carry XUDP and the v2ray-plugin's multiplexing.
#pragma once

#include <optional>

#include "base/address.h"

namespace kestrune::vmess {

// A request to this name, whatever its port, carries Mux.Cool.
inline constexpr std::string_view kMuxMarker = "v1.mux.cool";

enum class MuxStatus : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };

// Stands for the client's own address, so that a server may keep one socket for it.
using GlobalId = std::array<uint8_t, 8>;

// The bounds of a frame's metadata, and the option bits of a frame with data and of an End that
// a failure brought about, such as a dial that failed or a connection that broke.
inline constexpr size_t kMinMuxMetadata = 4;
inline constexpr size_t kMaxMuxMetadata = 512;
inline constexpr uint8_t kMuxHasData = 0x01;
inline constexpr uint8_t kMuxEndedByError = 0x02;

struct MuxHeader {
  uint16_t id = 0;
  MuxStatus status = MuxStatus::kKeep;
  // The destination in a kNew frame. In a kKeep frame, if any, the datagram's peer.
  NetAddr address;
  bool udp = false;
  std::optional<GlobalId> global_id;  // only written
  std::optional<uint16_t> data_size;  // of the data that follows the header
  bool error = false;                 // of a kEnd frame
};

// Reads up to the data, skipping surplus metadata. Only running out of bytes is kErrUnexpectedEof.
Result<MuxHeader> ReadMuxHeader(ByteReader& in);
Status WriteMuxHeader(ByteWriter& out, const MuxHeader& header);

// How many bytes the header at the front of `bytes` has at least. Asked again with that many, it
// gives more until the header is whole.
size_t MuxHeaderSize(ByteView bytes);

}  // namespace kestrune::vmess
