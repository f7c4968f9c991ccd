#include "core/Corvane/transport/shadowquic/dial.h"

#include "core/runtime/task.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::shadowquic {

Result<tuic::QuicDial> DialQuic(const Context& ctx, std::string_view address,
                                const dialer::Options& options, tuic::PacketDialer& packets,
                                const tls::ClientConfig& tls, const JlsUser& user,
                                const quic::Config& config, bool early,
                                std::function<void()> forget_tickets) {
  // Each attempt, one to each address of the server's name and some at once, has a verdict of its
  // own: one that proved nothing must not pass on the proof of another, nor one that proved
  // itself fail on the word of another.
  const auto connect = [&](const Context& attempt_ctx, const PacketStreamPtr& socket,
                           const AddrPort& remote) -> Result<quic::ConnectionPtr> {
    const auto verdict = std::make_shared<JlsVerdict>();
    const quic::ConnectionPtr connection = TRY(
        quic::Dial(attempt_ctx, socket, remote, WithClientJls(tls, user, verdict), config, early));
    if (!connection->State().handshake_complete) {
      (void)Spawn([connection, verdict, forget_tickets] {
        if (connection->WaitHandshake(connection->context()) && !verdict->authenticated()) {
          connection->CloseWithError(0, "");
          if (forget_tickets) forget_tickets();
        }
      });
      return connection;
    }
    if (!verdict->authenticated()) {
      connection->CloseWithError(0, "");
      if (forget_tickets) forget_tickets();
      return Fail(kErrJlsAuthenticationFailed);
    }
    return connection;
  };
  return tuic::DialQuicWith(ctx, address, options, packets, connect);
}

}  // namespace kestrune::shadowquic
