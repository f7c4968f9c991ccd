#include "core/Corvane/adapter/outbound/inner_stack.h"

#include <atomic>

#include "base/text.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/dns/resolver.h"

namespace kestrune::outbound {
namespace {

std::atomic<NameServerParser> name_server_parser = nullptr;

// The adapter as its own DNS upstreams reach it: they must not keep it alive.
class WeakAdapter final : public ProxyAdapter {
 public:
  WeakAdapter(std::string name, AdapterType type, std::weak_ptr<Base> adapter)
      : name_(std::move(name)), type_(type), adapter_(std::move(adapter)) {}

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override { return ""; }
  kestrune::ProxyInfo ProxyInfo() const override { return {}; }
  Value MarshalJSON() override { return Value(); }
  bool SupportUDP() override { return true; }
  bool SupportUOT() override { return false; }
  bool IsL3Protocol(const Metadata&) override { return true; }
  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    return TRY(Lock())->DialContext(ctx, metadata);
  }
  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    return TRY(Lock())->ListenPacketContext(ctx, metadata);
  }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  void Close() override {}

 private:
  Result<std::shared_ptr<Base>> Lock() const {
    std::shared_ptr<Base> adapter = adapter_.lock();
    if (adapter == nullptr) return Fail(kErrClosed);
    return adapter;
  }

  const std::string name_;
  const AdapterType type_;
  const std::weak_ptr<Base> adapter_;
};

}  // namespace

Result<std::vector<IpPrefix>> LocalPrefixes(const std::string& ip, const std::string& ipv6) {
  std::vector<IpPrefix> prefixes;
  // An address without a prefix is the host alone, whichever key holds it: a link with only an
  // IPv6 address gives it under `ip`.
  const auto add = [&](std::string text, std::string_view what) -> Status {
    if (text.empty()) return {};
    if (!Contains(text, '/')) text += Contains(text, ':') ? "/128" : "/32";
    prefixes.push_back(TRY(IpPrefix::Parse(text), std::string(what)));
    return {};
  };
  TRY(add(ip, "ip address parse error"));
  TRY(add(ipv6, "ipv6 address parse error"));
  if (prefixes.empty()) return Fail("missing local address");
  return prefixes;
}

bool HasIpv6(const std::vector<IpPrefix>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [](const IpPrefix& p) { return !p.addr().Unmap().Is4(); });
}

void SetNameServerParser(NameServerParser parser) { name_server_parser.store(parser); }

Result<resolver::ResolverPtr> NewInnerResolver(const std::weak_ptr<Base>& adapter,
                                               const std::string& name, AdapterType type,
                                               const std::vector<std::string>& dns, bool ipv6) {
  const NameServerParser parse = name_server_parser.load();
  if (parse == nullptr) return Fail("remote-dns-resolve: no name-server parser");
  std::vector<dns::NameServer> servers = TRY(parse(dns));
  const auto through = std::make_shared<WeakAdapter>(name, type, adapter);
  for (dns::NameServer& server : servers) {
    server.proxy_adapter = through;
    server.proxy_name = name;
  }
  return dns::NewResolver({.main = std::move(servers), .ipv6 = ipv6}).main;
}

Result<StreamPtr> DialInner(const Context& ctx, const Metadata& metadata, dialer::Options options,
                            const resolver::ResolverPtr& resolver, const InnerDial& dial) {
  if (metadata.Resolved() && !resolver) return dial(ctx, metadata.AddrPort().Unmap());
  options.push_back(dialer::WithResolver(resolver ? resolver : resolver::DefaultResolver()));
  options.push_back(
      dialer::WithNetDialer([dial](const Context& ctx, std::string_view, const AddrPort& to) {
        return dial(ctx, to.Unmap());
      }));
  return dialer::NewDialer(options)->DialContext(ctx, "tcp", metadata.Destination());
}

Status ResolveInner(const Context& ctx, Metadata& metadata, DNSPrefer prefer,
                    const resolver::ResolverPtr& resolver) {
  if ((!metadata.Resolved() || resolver) && !metadata.host.empty()) {
    metadata.dst_ip = TRY(ResolveIPWithResolver(ctx, metadata.host, prefer,
                                                resolver ? resolver : resolver::DefaultResolver()),
                          "can't resolve ip");
  }
  return {};
}

Result<StreamPtr> DialInStack(const Context& ctx, const Metadata& metadata, dialer::Options options,
                              const resolver::ResolverPtr& resolver,
                              const ipstack::StackPtr& stack) {
  StreamPtr conn = TRY(DialInner(
      ctx, metadata, std::move(options), resolver,
      [stack](const Context& ctx, const AddrPort& to) { return stack->DialTcp(ctx, to); }));
  if (conn == nullptr) return Fail("conn is nil");
  return conn;
}

Result<PacketStreamPtr> ListenInStack(const Context& ctx, Metadata& metadata, DNSPrefer prefer,
                                      const resolver::ResolverPtr& resolver,
                                      const ipstack::StackPtr& stack) {
  TRY(ResolveInner(ctx, metadata, prefer, resolver));
  PacketStreamPtr socket = TRY(stack->ListenUdp(0));
  if (socket == nullptr) return Fail("packetConn is nil");
  return socket;
}

}  // namespace kestrune::outbound
