// What every QUIC-based client and server of the engine shares: dialling a QUIC connection through
// the engine dialer over a caller's datagram sockets, and choosing its congestion controller by the
// keyword of the configuration.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "core/Corvane/component/dialer/dialer.h"
#include "core/wire/quic/config.h"
#include "core/wire/quic/congestion.h"
#include "core/wire/quic/connection.h"
#include "core/wire/tls/config.h"

namespace kestrune::tuic {

// Opens the local datagram socket over which a QUIC client connection runs: a proxy's dialer, which
// may itself tunnel through another proxy.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                               std::string_view address,
                                               const AddrPort& remote) = 0;
};

// The packet side of an engine dialer.
std::shared_ptr<PacketDialer> PacketDialerOf(DialerPtr dialer);

struct QuicDial {
  PacketStreamPtr packets;  // for information: the connection owns it and closes it
  quic::ConnectionPtr connection;
};

// `address` is "host:port". The engine dialer resolves the host and chooses among its addresses
// with `options`; each attempt opens its own socket through `packets` and runs its own connection
// over it. With `early` the connection is given as soon as it may carry 0-RTT data.
Result<QuicDial> DialQuic(const Context& ctx, std::string_view address,
                          const dialer::Options& options, PacketDialer& packets,
                          const tls::ClientConfig& tls, const quic::Config& config, bool early);

// Makes the connection of one attempt, over its socket, to its address.
using QuicConnect = std::function<Result<quic::ConnectionPtr>(
    const Context& ctx, const PacketStreamPtr& socket, const AddrPort& remote)>;
// As DialQuic, with `connect` in place of the plain QUIC dial of each attempt: for TLS hooks that
// keep what they learn of the one peer of their handshake, and a peer that must pass a check of
// its own before its attempt may win.
Result<QuicDial> DialQuicWith(const Context& ctx, std::string_view address,
                              const dialer::Options& options, PacketDialer& packets,
                              const QuicConnect& connect);

// Replaces the connection's controller by the one the keyword names ("cubic", "new_reno",
// "bbr_corvane_v1", "bbr_corvane_v2" or "bbr"), sized by the connection's initial packet size and
// `window` packets (0 for 32). Any other keyword leaves the connection's own controller.
void SetCongestionController(quic::Connection& connection, std::string_view keyword, int window,
                             std::string_view bbr_profile);

// The receive windows of a proxy's QUIC connection, from its "recv-window-conn" and "recv-window":
// a given size is both the first and the largest window; 0 or less leaves 1.5 MiB growing to 15 MiB
// for a stream and 6.4 MiB growing to 64 MiB for the connection. A size that QUIC cannot carry is
// refused.
Status SetReceiveWindows(quic::Config& config, int64_t stream, int64_t connection);

// The controller a keyword names for a packet size, or null.
quic::CongestionControllerPtr NewCongestionController(std::string_view keyword, int window,
                                                      std::string_view bbr_profile,
                                                      int64_t packet_size);

}  // namespace kestrune::tuic
