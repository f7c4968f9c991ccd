// The settings of a QUIC endpoint, client or server. A plain value, cheap to copy for each
// connection; what a connection has been given it keeps, whatever happens to the original.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "core/runtime/stream.h"

namespace kestrune::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;

// The largest count that a stream limit may name.
inline constexpr uint64_t kMaxStreamLimit = uint64_t{1} << 60;

}  // namespace kestrune::quic
namespace kestrune::tls {
class SessionCache;
}  // namespace kestrune::tls
namespace kestrune::quic {

using SessionCache = tls::SessionCache;

// Where a server sends a client that it hands over, and the packet stream that reaches it there.
struct Upstream {
  PacketStreamPtr packets;
  NetAddr address;
};

struct Config {
  // In order of preference. A client starts with the first and may be moved to another of these by
  // the server; a server accepts these and asks for a new attempt with any other.
  std::vector<uint32_t> versions = {kVersion1, kVersion2};
  // Server: what a Version Negotiation lists, as it stands, where that is to differ from
  // `versions` and an unused version.
  std::vector<uint32_t> negotiation_versions;

  // The UDP payload of the first flight, and of every packet until the path is known to carry more.
  // 1200 to 65527.
  size_t initial_packet_size = 1252;
  // Looks for a larger packet size than the initial one, up to `max_packet_size`.
  bool mtu_discovery = true;
  size_t max_packet_size = 1452;

  // What the peer may send before it is given more: on one stream, and on all of them together.
  // The windows grow, up to the maxima, as the application reads quickly enough to need it.
  uint64_t initial_stream_window = 512 * 1024;
  uint64_t max_stream_window = 6 * 1024 * 1024;
  uint64_t initial_connection_window = 768 * 1024;
  uint64_t max_connection_window = 15 * 1024 * 1024;

  // How many streams of each kind the peer may have open at once, up to kMaxStreamLimit.
  uint64_t max_incoming_streams = 100;
  uint64_t max_incoming_uni_streams = 100;

  // A connection that hears nothing for this long is over. The shorter of ours and the peer's
  // holds.
  Duration max_idle_timeout = std::chrono::seconds(30);
  // The handshake must be done within this, whatever the context allows.
  Duration handshake_idle_timeout = std::chrono::seconds(5);
  // Sends a PING after this long without sending anything; zero sends none.
  Duration keep_alive_period{};

  // Client: goes without a connection ID of its own, as browsers do, so that the server knows the
  // connection by its address alone.
  bool zero_length_connection_id = false;

  // Whether the peer may move this connection to another address. We ourselves never move it: the
  // packet stream underneath may change its route while the peer's address stays the same.
  bool migration = true;

  // Offers and accepts unreliable datagrams.
  bool datagrams = false;
  // The largest DATAGRAM frame that the peer may send us; 0 leaves the transport parameter out,
  // yet still takes the datagrams that come.
  uint64_t max_datagram_frame_size = 65535;
  // What a peer that gives no max_datagram_frame_size is taken to accept. 0 is RFC 9221's rule,
  // which sends such a peer no datagrams; a protocol whose clients leave the parameter out and
  // expect datagrams all the same may name a size.
  uint64_t assumed_peer_datagram_frame_size = 0;

  // Client: where to keep and find tickets for resumption and 0-RTT; null resumes nothing.
  std::shared_ptr<SessionCache> session_cache;
  // Server: accepts 0-RTT from clients that resume.
  bool allow_0rtt = false;
  // Server: makes every new client prove its address with a Retry first.
  bool require_address_validation = false;
  // Server: the key that stateless resets and Retry tokens are made with. Empty: a random one per
  // listener, so that a restarted server can't reset the connections of its previous life.
  Bytes static_key;
  // Server: takes over each client whose ClientHello the TLS configuration's inspect_hello refuses,
  // for a server that stands in front of another. Such a client hears nothing from this one: all
  // it sent, and all it sends from its address after, goes on to the upstream that this opens, and
  // what comes back goes back to it, until both have been quiet for a minute. Null refuses it like
  // any other. Called in a task of the listener's; it may wait.
  std::function<Result<Upstream>(const Context& ctx)> hand_over;

  // Ceiling of what one connection keeps for the application and for reordering, in bytes.
  size_t max_connection_buffer = 32 * 1024 * 1024;
};

}  // namespace kestrune::quic
