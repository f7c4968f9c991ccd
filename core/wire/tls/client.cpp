/*
 * Picks between two handshakes over the same buffered connection: libssl's for plain
 * configurations, and the one built on RecordChannel when an option calls for it.
 */
#include "core/wire/tls/client.h"

#include "core/wire/tls/libssl_handshake.h"
#include "core/wire/tls/record_channel.h"

namespace kestrune::tls {
namespace {

// Any one of these options is enough; a new option that LibsslClient can't serve belongs in this
// list.
bool NeedsOwnHandshake(const ClientConfig& config) {
  return config.fingerprint != nullptr || !config.ech_config_list.empty() ||
         !config.hello_edits.empty() || config.seal_hello || config.observe_server_hello ||
         config.answer_key_exchange || config.accept_ed25519 || config.ticket.has_value();
}

}  // namespace

Result<ConnPtr> Client(const Context& ctx, StreamPtr stream, const ClientConfig& config) {
  const BufferedConnPtr buffered = NewBufferedConn(std::move(stream));
  return SetupContextForConn(ctx, *buffered, [&] {
    if (!NeedsOwnHandshake(config)) return LibsslClient(buffered, config);
    RecordChannel channel(buffered);
    return channel.Finish(RunClientHandshake(channel, config));
  });
}

}  // namespace kestrune::tls
