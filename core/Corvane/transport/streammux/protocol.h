// The protocol behind the `smux` option, as far as client and server share it. From the bottom: a
// proxy connection to the marker, a preface, padding if wanted, a multiplexer, and in each stream a
// request and a status.
#pragma once

#include "core/runtime/buffered_conn.h"

namespace kestrune::streammux {

inline constexpr std::string_view kMarker = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kMarkerPort = 444;

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2mux = 2 };

// The flags of a stream's request.
inline constexpr uint16_t kUdp = 1;
inline constexpr uint16_t kAddressed = 2;

// The first byte of a stream's answer. A failure is followed by a text.
inline constexpr uint8_t kSuccess = 0;

// Sending at a fixed rate, which the two ends agree on in a stream to kBrutalExchange.
struct Brutal {
  bool enabled = false;
  uint64_t send_rate = 0;  // bytes per second
  uint64_t receive_rate = 0;
};
inline constexpr std::string_view kBrutalExchange = "_BrutalBwExchange";
Status ApplySendRate(Stream& conn, uint64_t rate);

void WriteText(ByteWriter& out, std::string_view text);
// The text that starts `offset` bytes ahead.
Result<std::string> PeekText(BufferedConn& in, size_t offset);

size_t RandomPaddingSize();
// Pads the first records of each direction.
StreamPtr WithPadding(StreamPtr conn);

// The datagrams of a kUdp | kAddressed stream.
PacketStreamPtr NewAddressedPackets(StreamPtr stream);

}  // namespace kestrune::streammux
