#include "core/Corvane/transport/shadowquic/dial.h"

#include "core/runtime/task.h"

namespace kestrune::shadowquic {

Result<tuic::QuicDial> DialQuic(const Context& ctx, std::string_view address,
                                const dialer::Options& options, tuic::PacketDialer& packets,
                                const tls::ClientConfig& tls, const JlsUser& user,
                                const quic::Config& config, bool early,
                                std::function<void()> forget_tickets) {
  const auto verdict = std::make_shared<JlsVerdict>();
  tuic::QuicDial dial = TRY(tuic::DialQuic(ctx, address, options, packets,
                                           WithClientJls(tls, user, verdict), config, early));
  const quic::ConnectionPtr connection = dial.connection;
  if (!connection->State().handshake_complete) {
    (void)Spawn([connection, verdict, forget_tickets] {
      if (connection->WaitHandshake(connection->context()) && !verdict->authenticated()) {
        connection->CloseWithError(0, "");
        if (forget_tickets) forget_tickets();
      }
    });
    return dial;
  }
  if (!verdict->authenticated()) {
    connection->CloseWithError(0, "");
    if (forget_tickets) forget_tickets();
    return Fail(kErrJlsAuthenticationFailed);
  }
  return dial;
}

}  // namespace kestrune::shadowquic
