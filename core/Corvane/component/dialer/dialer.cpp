#include "core/Corvane/component/dialer/dialer.h"

#include <atomic>

#include "core/Corvane/component/dialer/race.h"
#include "core/Corvane/component/keepalive/keepalive.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/constant/modes.h"
#include "core/runtime/socket.h"

namespace kestrune::dialer {

struct Settings {
  std::string interface_name;
  int routing_mark = 0;
  std::optional<resolver::ResolverPtr> resolver;
  DNSPrefer prefer = DNSPrefer::kDualStack;
  bool tfo = false;
  bool mptcp = false;
  NetDialerFunc net_dialer;
};

namespace {

constexpr Duration kPreferredHeadStart = 300ms;

constinit std::atomic<bool> tcp_concurrent = false;
constinit std::atomic<int> default_routing_mark = 0;

TypedValue<std::string>& DefaultInterfaceName() {
  static TypedValue<std::string> name;
  return name;
}

class DirectDialer final : public Dialer {
 public:
  explicit DirectDialer(const Options& options) {
    for (const Option& option : options) option(settings_);
  }

  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                const NetAddr& address) override {
    const bool tcp = network.starts_with("tcp");
    if (!tcp && !network.starts_with("udp")) return Fail("unknown network {}", network);
    const DNSPrefer prefer = Preference(network);
    if (address.IsEndpoint()) {
      const AddrPort endpoint = resolver::LookupIP4P(address.endpoint().Unmap());
      if (prefer == (endpoint.addr.Is4() ? DNSPrefer::kIPv6Only : DNSPrefer::kIPv4Only)) {
        return Fail("dns resolve failed: {}", Error(resolver::kErrIPVersion));
      }
      return Open(ctx, tcp, endpoint, settings_.tfo);
    }
    return DialName(ctx, tcp, address, prefer);
  }

  Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view network,
                                       std::string_view local, const AddrPort& remote) override {
    AddrPort bound;
    if (!local.empty()) {
      const HostPort parts = TRY(SplitHostPort(local));
      if (!parts.host.empty()) bound.addr = TRY(IpAddr::Parse(parts.host));
      if (!parts.port.empty()) bound.port = TRY(ParsePort(parts.port));
    }
    if (!bound.IsValid() && network.ends_with('4')) bound.addr = IpAddr::AnyV4();
    return ListenUdp(bound, SocketOptionsFor(remote.addr));
  }

 private:
  DNSPrefer Preference(std::string_view network) const {
    if (network.ends_with('4')) return DNSPrefer::kIPv4Only;
    return network.ends_with('6') ? DNSPrefer::kIPv6Only : settings_.prefer;
  }

  Result<resolver::Addresses> Resolve(const Context& ctx, const std::string& host,
                                      DNSPrefer prefer) const {
    const auto asked =
        settings_.resolver ? *settings_.resolver : resolver::ProxyServerHostResolver();
    if (prefer == DNSPrefer::kIPv4Only) return resolver::LookupIPv4WithResolver(ctx, host, asked);
    if (prefer == DNSPrefer::kIPv6Only) return resolver::LookupIPv6WithResolver(ctx, host, asked);
    return resolver::LookupIPWithResolver(ctx, host, asked);
  }

  Result<StreamPtr> DialName(const Context& ctx, bool tcp, const NetAddr& address,
                             DNSPrefer prefer) const {
    if (!address.IsName()) return Fail("dial {}: missing address", address);
    const auto addresses = TRY(Resolve(ctx, address.name(), prefer), "dns resolve failed");
    std::vector<AddrPort> first;
    std::vector<AddrPort> second;
    for (const IpAddr& addr : addresses) {
      const AddrPort endpoint = resolver::LookupIP4P({addr, address.port()});
      const bool preferred = endpoint.addr.Is6() == (prefer == DNSPrefer::kIPv6Prefer);
      (preferred ? first : second).push_back(endpoint);
    }

    // A fast-open dial succeeds before the peer has answered, so it would win any race unseen.
    const bool tfo = settings_.tfo && (first.empty() || second.empty());
    const auto dial_family = [&](const std::vector<AddrPort>& endpoints) {
      return [&](const Context& family_ctx) {
        const bool at_once = tcp && endpoints.size() > 1 && tcp_concurrent;
        return (at_once ? DialAtOnce : DialInTurn)(
            family_ctx, endpoints, [&](const Context& attempt_ctx, const AddrPort& endpoint) {
              return Open(attempt_ctx, tcp, endpoint, tfo && !at_once);
            });
      };
    };
    if (first.empty() || second.empty()) return dial_family(first.empty() ? second : first)(ctx);
    return DialBoth(ctx, dial_family(first), dial_family(second),
                    prefer == DNSPrefer::kDualStack ? 0s : kPreferredHeadStart);
  }

  Result<StreamPtr> Open(const Context& ctx, bool tcp, const AddrPort& endpoint, bool tfo) const {
    if (settings_.net_dialer) return settings_.net_dialer(ctx, tcp ? "tcp" : "udp", endpoint);
    SocketOptions options = SocketOptionsFor(endpoint.addr);
    if (!tcp) return ConnectUdp(endpoint, options);
    options.keep_alive = keepalive::Current();
    options.fast_open = tfo;
    options.multipath = settings_.mptcp;
    return ConnectTcp(ctx, endpoint, options);
  }

  SocketOptions SocketOptionsFor(const IpAddr& destination) const {
    SocketOptions options{.interface_name = settings_.interface_name,
                          .routing_mark = settings_.routing_mark};
    if (destination.IsLoopback()) return options;
    if (options.routing_mark == 0) options.routing_mark = default_routing_mark;
    if (options.interface_name.empty()) options.interface_name = DefaultInterface();
    if (const auto finder = ProcessInterfaceFinder().Load(); finder != nullptr) {
      if (options.interface_name.empty()) {
        options.interface_name = finder->FindInterfaceName(destination);
      }
      if (options.routing_mark == 0) options.routing_mark = finder->RoutingMark();
    }
    return options;
  }

  Settings settings_;
};

template <typename Member, typename T>
Option Set(Member Settings::*member, T value) {
  return [member, value = std::move(value)](Settings& settings) { settings.*member = value; };
}

}  // namespace

Option WithInterface(std::string name) { return Set(&Settings::interface_name, std::move(name)); }
Option WithRoutingMark(int mark) { return Set(&Settings::routing_mark, mark); }
Option WithResolver(resolver::ResolverPtr resolver) {
  return Set(&Settings::resolver, std::move(resolver));
}
Option WithOnlySingleStack(bool ipv4) {
  return Set(&Settings::prefer, ipv4 ? DNSPrefer::kIPv4Only : DNSPrefer::kIPv6Only);
}
Option WithPreferIPv4() { return Set(&Settings::prefer, DNSPrefer::kIPv4Prefer); }
Option WithPreferIPv6() { return Set(&Settings::prefer, DNSPrefer::kIPv6Prefer); }
Option WithTFO(bool enable) { return Set(&Settings::tfo, enable); }
Option WithMPTCP(bool enable) { return Set(&Settings::mptcp, enable); }
Option WithNetDialer(NetDialerFunc net_dialer) {
  return Set(&Settings::net_dialer, std::move(net_dialer));
}
Option WithOptions(Options options) {
  return [options = std::move(options)](Settings& settings) {
    for (const Option& option : options) option(settings);
  };
}

DialerPtr NewDialer(const Options& options) { return std::make_shared<DirectDialer>(options); }

Result<StreamPtr> DialContext(const Context& ctx, std::string_view network, const NetAddr& address,
                              const Options& options) {
  return DirectDialer(options).DialContext(ctx, network, address);
}

void SetTcpConcurrent(bool concurrent) { tcp_concurrent = concurrent; }
bool GetTcpConcurrent() { return tcp_concurrent; }
void SetDefaultInterface(std::string name) { DefaultInterfaceName().Store(std::move(name)); }
std::string DefaultInterface() { return DefaultInterfaceName().Load(); }
void SetDefaultRoutingMark(int mark) { default_routing_mark = mark; }
int DefaultRoutingMark() { return default_routing_mark; }

TypedValue<std::shared_ptr<InterfaceFinder>>& ProcessInterfaceFinder() {
  static TypedValue<std::shared_ptr<InterfaceFinder>> finder;
  return finder;
}

}  // namespace kestrune::dialer
