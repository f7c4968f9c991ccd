// Dials the QUIC connection of a ShadowQUIC client, with JLS in its handshake: a server that does
// not prove the user is refused, and its connection closed. An early connection, which only a
// ticket of a server that proved itself before allows, can carry data before the verdict; it is
// closed once the handshake shows a stranger. `forget_tickets` runs for every stranger, so that
// no ticket of one is ever used.
#pragma once

#include "core/Corvane/transport/shadowquic/jls.h"
#include "core/Corvane/transport/tuic/common/quic.h"

namespace kestrune::shadowquic {

Result<tuic::QuicDial> DialQuic(const Context& ctx, std::string_view address,
                                const dialer::Options& options, tuic::PacketDialer& packets,
                                const tls::ClientConfig& tls, const JlsUser& user,
                                const quic::Config& config, bool early,
                                std::function<void()> forget_tickets = {});

}  // namespace kestrune::shadowquic
