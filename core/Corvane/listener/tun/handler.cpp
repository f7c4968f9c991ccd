/*
 * Splits what the TUN stack delivers between the engine's resolver and the bridge, and decides who
 * answers pings. Streams and datagrams pass the same hijack test; a hijacked stream is served in
 * the caller's task, a hijacked datagram in a spawned one, limited by a shared counter. Pings skip
 * that test and get either an echo socket or null.
 */
#include "core/Corvane/listener/tun/handler.h"

#include "base/scope_exit.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/resolver/enhancer.h"
#include "core/Corvane/component/resolver/service.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"

namespace kestrune::tun {
namespace {

constexpr Duration kTcpQueryTimeout = 10s;
constexpr Duration kAnswerTimeout = 5s;
// Caps a UDP answer even if the asker's EDNS allows more: an offer of 4096 bytes is held to 2048.
constexpr size_t kMaxReplySize = 2048;
// Beyond this many hijacked queries under way, datagrams are dropped and their senders ask again.
constexpr size_t kMaxQueriesUnderWay = 1024;

bool Owns(const std::vector<IpPrefix>& prefixes, const IpAddr& address) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const IpPrefix& prefix) { return prefix.Contains(address); });
}

// The interface that the dialer would bind a socket for `destination` to.
std::string EchoInterface(const IpAddr& destination) {
  std::string name = dialer::DefaultInterface();
  if (!name.empty()) return name;
  // The loaded pointer keeps the finder alive through the call, even if its inbound closes
  // meanwhile; without a finder the name stays empty.
  if (const auto finder = dialer::ProcessInterfaceFinder().Load()) {
    name = finder->FindInterfaceName(destination);
  }
  return name;
}

}  // namespace

bool Handler::ShouldHijackDns(const AddrPort& target) const {
  // An IPv4 address mapped into IPv6 must compare equal to a plain IPv4 entry.
  const AddrPort unmapped = target.Unmap();
  return std::any_of(
      options_.dns_hijack.begin(), options_.dns_hijack.end(), [&](const AddrPort& entry) {
        return entry == unmapped || (entry.addr.IsUnspecified() && unmapped.port == 53);
      });
}

void Handler::NewConnection(const StreamPtr& conn, const AddrPort& destination) const {
  if (!ShouldHijackDns(destination)) return bridge_.NewConnection(conn, destination);
  log::Debugln("[DNS] hijack tcp:{}", destination);
  const Status served = resolver::RelayDnsConn({}, *conn, kTcpQueryTimeout);
  if (!served) log::Debugln("[DNS] hijack tcp:{}: {}", destination, served.error());
  // Reached after success and failure alike, since the bridge never sees this stream.
  conn->Close();
}

void Handler::NewPacket(Buffer payload, const AddrPort& source, const AddrPort& destination,
                        std::string key, WriteBackerPtr replies, Duration idle_timeout) const {
  if (!ShouldHijackDns(destination)) {
    return bridge_.NewPacket({.payload = std::move(payload),
                              .destination = destination,
                              .source = source,
                              .in_addr = destination,
                              .key = std::move(key),
                              .replies = std::move(replies),
                              .lifetime = closing_->context(),
                              .idle_timeout = idle_timeout});
  }
  log::Debugln("[DNS] hijack udp:{} from {}", destination, source);
  // fetch_add returns the count before this query: at 1023 it is taken as the 1024th, at 1024 it
  // is counted out again and dropped.
  if (queries_->fetch_add(1) >= kMaxQueriesUnderWay) {
    --*queries_;
    return;
  }
  // The task may outlive the handler, so it captures no `this` and shares ownership of the
  // counter.
  Spawn(
      [query = std::move(payload), destination, replies = std::move(replies), queries = queries_] {
        // Counts the query out on every way out, including the early return below.
        const ScopeExit answered([&] { --*queries; });
        const Result<Bytes> reply =
            resolver::RelayDnsDatagram(Context().WithTimeout(kAnswerTimeout), query, kMaxReplySize);
        if (!reply) return;  // a query that can't be read gets no answer
        (void)replies->WriteBack(*reply, destination);
      });
}

Result<std::unique_ptr<platform::EchoSocket>> Handler::PrepareConnection(
    std::string_view network, const IpAddr& source, const IpAddr& destination) const {
  if (network != "icmp") return nullptr;
  // A fake IP stands for a name and reaches no real host, so its pings are answered locally too.
  if (options_.disable_icmp_forwarding || Owns(options_.inet4_address, destination) ||
      Owns(options_.inet6_address, destination) || resolver::IsFakeIP(destination)) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", network, source, destination);
    return nullptr;
  }
  log::Infoln("[ICMP] {} {} --> {} using DIRECT", network, source, destination);
  Result<std::unique_ptr<platform::EchoSocket>> socket = RunBlocking([&] {
    return platform::OpenEchoSocket(destination, EchoInterface(destination),
                                    dialer::DefaultRoutingMark());
  });
  if (!socket) {
    log::Warnln("[ICMP] failed to connect to {}", destination);
    // An error, not null: null would have the stack answer for a host that can't be reached.
    return Fail(socket.error());
  }
  log::Debugln("[ICMP] success connect to {}", destination);
  return socket;
}

}  // namespace kestrune::tun
