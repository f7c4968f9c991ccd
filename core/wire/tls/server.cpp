#include "core/wire/tls/server.h"

#include "core/wire/tls/libssl_handshake.h"
#include "core/wire/tls/record_channel.h"

namespace kestrune::tls {
namespace {

Result<ClientHello> PeekHello(BufferedConn& stream) {
  while (true) {
    std::optional<ClientHello> hello = TRY(FindClientHello(stream.PeekBuffered()));
    if (hello) return std::move(*hello);
    TRY(stream.Peek(stream.Buffered() + 1));
  }
}

// libssl has neither ECH nor the hybrid key exchange.
bool NeedsOwnHandshake(const ServerConfig& config, const ClientHello& hello) {
  if (config.max_version < kVersionTls13 || !hello.OffersTls13()) return false;
  return (config.ech_keys && hello.extensions.Has(extension::kEch)) ||
         !hello.Share(group::kX25519MlKem768).empty();
}

}  // namespace

Result<ConnPtr> Server(const Context& ctx, StreamPtr stream, const ServerConfig& config) {
  const BufferedConnPtr buffered = NewBufferedConn(std::move(stream));
  return SetupContextForConn(ctx, *buffered, [&] {
    RecordChannel channel(buffered);
    const Result<ClientHello> hello = PeekHello(*buffered);
    if (!hello) return channel.Finish(Fail(hello.error()));
    if (!NeedsOwnHandshake(config, *hello)) return LibsslServer(buffered, config, *hello);
    return channel.Finish(RunServerHandshake(channel, config));
  });
}

}  // namespace kestrune::tls
