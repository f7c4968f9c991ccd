#include "core/Corvane/tunnel/tcp_path.h"

#include <algorithm>

#include "base/scope_exit.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/component/loopback/detector.h"
#include "core/Corvane/component/sniffer/dispatcher.h"
#include "core/Corvane/constant/contexts.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/destination.h"
#include "core/Corvane/tunnel/dial.h"
#include "core/Corvane/tunnel/statistic/tracker.h"

namespace kestrune::tunnel {
namespace {

// How long a handshake waits for the client's first bytes, to take them along.
constexpr Duration kFirstBytesPatience = 200ms;

// False when nobody can tell where the connection is meant to go.
bool FindDestination(const Routing& routing, BufferedConn& client, Metadata& metadata) {
  const Status mapped = PreHandle(metadata);
  if (!mapped) log::Debugln("[Metadata PreHandle] error: {}", mapped.error());
  client.ResetPeeked();
  const bool sniffed = routing.sniffing && routing.sniffer->TCPSniff(client, metadata);
  if (mapped) return true;
  if (!sniffed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 metadata.SourceDetail(), metadata.RemoteAddress());
    return false;
  }
  // The address is a fake one, so the name must replace it whatever the sniffer's settings say.
  metadata.host = metadata.sniff_host;
  metadata.dst_ip = {};
  return true;
}

// For an outbound connection whose handshake goes with its first write. Gives the count of the
// client's bytes that went along.
Result<size_t> SendHandshake(const Context& ctx, Conn& remote, BufferedConn& client,
                             TimePoint patience) {
  if (!client.Peeked()) {
    // After a slow dial there is no more waiting, but bytes that have arrived still go.
    client.SetReadDeadline(std::max(patience, After(1ms)));
    (void)client.Peek(1);
    client.SetReadDeadline(kNoDeadline);
  }
  const ByteView first = client.PeekBuffered();
  const Status written = SetupContextForConn(ctx, remote, [&] { return remote.Write(first); });
  if (written) {
    client.Discard(first.size());
    return first.size();
  }
  remote.Close();
  // That is a rejection doing its job: it is to be listed, and not tried again.
  const Chain& chain = remote.Chains();
  if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) return 0;
  return Fail(written.error());
}

// The tracked outbound connection, or null after a failure, which has been logged.
ConnPtr Connect(const Routing& routing, const ConnContext& context) {
  Metadata& metadata = *context.metadata;
  if (!routing.Admits(metadata) || !FixDestination(metadata) ||
      !FindDestination(routing, *context.conn, metadata)) {
    return nullptr;
  }
  const TimePoint patience = After(kFirstBytesPatience);
  const Result<Route> route = routing.ResolveMetadata(metadata);
  if (!route) {
    log::Warnln("[Metadata] parse failed: {}", route.error());
    return nullptr;
  }

  const MetadataPtr dialled = WithHostsAddress(context.metadata);
  statistic::TrackerOptions tracking{.rule = route->rule.get(), .id = context.id};
  Result<ConnPtr> remote =
      Retry(kDefaultTCPTimeout, metadata, *route, [&](const Context& ctx) -> Result<ConnPtr> {
        ConnPtr conn =
            TRY(route->proxy->DialContext(loopback::ForConnectionFrom(ctx, metadata), *dialled));
        if (NeedHandshake(*conn)) {
          tracking.initial_upload = TRY(SendHandshake(ctx, *conn, *context.conn, patience));
        }
        return conn;
      });
  if (!remote) return nullptr;
  LogMetadata(metadata, tracking.rule, routing.mode, **remote);
  return statistic::NewTCPTracker(std::move(*remote), context.metadata, tracking);
}

}  // namespace

void ServeStream(RoutingPtr routing, StreamPtr conn, MetadataPtr metadata) {
  const ConnContext context(std::move(conn), std::move(metadata));
  const ScopeExit close([&] { context.conn->Close(); });
  const ConnPtr remote = Connect(*routing, context);
  routing.reset();
  if (remote != nullptr) {
    Relay(*context.conn, *remote);
  } else {
    // Nothing answered: the client takes the connection for broken, where its way to us can say
    // so, and not for an empty answer that ended in order.
    context.conn->Abort();
  }
  process::NoteEnded(*context.metadata);
}

}  // namespace kestrune::tunnel
