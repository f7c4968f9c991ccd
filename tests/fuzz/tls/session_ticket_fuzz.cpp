// The input is the body of a NewSessionTicket, which a TLS 1.3 server sends its client after the
// handshake, over QUIC's CRYPTO frames. What the client makes of it must come back whole from the
// form in which a session cache keeps it.
#include "core/wire/tls/messages.h"
#include "core/wire/tls/session_ticket.h"

namespace kestrune::tls {
namespace {

Session NewSession() {
  Session session;
  session.state.version = kVersionTls13;
  session.state.cipher_suite = kCipherSuites[0].id;
  session.state.server_name = "example.com";
  session.state.alpn = "h3";
  session.resumption_master = crypto::Secret(32, 7);
  return session;
}

}  // namespace
}  // namespace kestrune::tls

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::tls;
  static const Session session = NewSession();
  const auto received =
      ReceiveTicket(session, MakeMessage(MessageType::kNewSessionTicket, {data, size}), WallTime{});
  if (!received) return 0;
  const auto kept = ClientTicket::Decode(received->Encode());
  if (!kept || kept->Encode() != received->Encode()) std::abort();
  return 0;
}
