#include "core/Corvane/adapter/outbound/wireguard.h"

#include <atomic>
#include <map>

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/slowdown/slowdown.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/sync.h"
#include "core/wire/ipstack/stack.h"
#include "core/wire/wireguard/obfuscation.h"

namespace kestrune::outbound {
namespace {

constexpr int kDefaultMtu = 1408;

std::mutex timings_mutex;
std::optional<wireguard::Timings> test_timings;

wireguard::Timings CurrentTimings() {
  const std::lock_guard lock(timings_mutex);
  return test_timings.value_or(wireguard::Timings());
}

Result<std::string> KeyAsHex(std::string_view base64) {
  return HexEncode(TRY(Base64Decode(base64)));
}

std::string EndpointText(const AddrPort& address) {
  return JoinHostPort(address.addr.ToString(), address.port);
}

struct Peer {
  NetAddr address;
  std::string public_key;  // in hexadecimal, as are the others
  std::string pre_shared_key;
  std::optional<wireguard::Reserved> reserved;
  std::vector<std::string> allowed_ips;
};

class WireGuard final : public Base {
 public:
  WireGuard(const WireGuardOption& option, const ServerOption& server, std::vector<Peer> peers,
            std::optional<Peer> single, std::vector<IpPrefix> prefixes,
            std::optional<wireguard::Reserved> reserved)
      : Base(AdapterType::kWireGuard, server),
        option_(option),
        peers_(std::move(peers)),
        single_(std::move(single)),
        prefixes_(std::move(prefixes)),
        reserved_(reserved) {}

  Status Build() {
    const std::string name = option_.name;
    auto pause = std::make_shared<slowdown::SlowDown>();
    wireguard::DeviceOptions options{
        .open_socket = [dialer = dialer(), pause](const Context& ctx, const AddrPort& towards,
                                                  uint16_t port) -> Result<PacketStreamPtr> {
          if (pause->backoff.Attempt() > 0) {
            TRY(Sleep(ctx, pause->backoff.ForAttempt(pause->backoff.Attempt() - 1)));
          }
          const std::string local = port != 0 ? JoinHostPort("", port) : "";
          Result<PacketStreamPtr> socket = dialer->ListenPacket(ctx, "udp", local, towards);
          if (socket) {
            pause->backoff.Reset();
          } else {
            pause->backoff.AddAttempt();
          }
          return socket;
        },
        .obfuscated = option_.amnezia_wg_option.has_value(),
        .mtu = size_t(option_.mtu != 0 ? option_.mtu : kDefaultMtu),
        .timings = CurrentTimings(),
        .log_verbose = [name](std::string_view line) { log::Debugln("[WG]({}) {}", name, line); },
        .log_error = [name](std::string_view line) { log::Errorln("[WG]({}) {}", name, line); },
        .on_socket_error =
            [name](const Error& error) {
              if (error.Is(kErrClosed) || error.Is(kErrCanceled)) {
                log::Debugln("[WG]({}) connection closed: {}", name, error);
              } else {
                log::Errorln("[WG]({}) {}", name, error);
              }
            },
    };
    device_ = wireguard::Device::New(std::move(options));
    if (!option_.amnezia_wg_option && reserved_) device_->SetReserved(*reserved_);
    if (option_.remote_dns_resolve && !option_.dns.empty()) {
      resolver_ = TRY(NewInnerResolver(weak_from_this(), option_.name, AdapterType::kWireGuard,
                                       option_.dns, HasIpv6(prefixes_)));
    }
    return {};
  }

  bool IsL3Protocol(const Metadata&) override { return true; }

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = Base::ProxyInfo();
    info.dialer_proxy = option_.dialer_proxy;
    return info;
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    TRY(Init(ctx));
    return NewConn(TRY(DialInStack(ctx, metadata, DialOptions(), resolver_, stack_)));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    TRY(Init(ctx));
    return NewPacketConn(TRY(ListenInStack(ctx, metadata, prefer(), resolver_, stack_)));
  }

  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    return ResolveInner(ctx, metadata, prefer(), resolver_);
  }

  void Close() override {
    if (stack_) stack_->Close();
    if (device_) device_->Close();
  }

  // The device's configuration text; `update_only` sends only the peers that moved.
  Result<std::string> GenIpcConf(const Context& ctx, bool update_only) {
    std::string text;
    if (!update_only) {
      text += "private_key=" + option_.private_key + "\n";
      if (const auto& awg = option_.amnezia_wg_option) {
        const auto number = [&](std::string_view key, int64_t value) {
          if (value != 0) text += fmt::format("{}={}\n", key, value);
        };
        const auto words = [&](std::string_view key, const std::string& value) {
          if (!value.empty()) text += fmt::format("{}={}\n", key, value);
        };
        number("jc", awg->jc);
        number("jmin", awg->jmin);
        number("jmax", awg->jmax);
        number("s1", awg->s1);
        number("s2", awg->s2);
        number("s3", awg->s3);
        number("s4", awg->s4);
        words("h1", awg->h1);
        words("h2", awg->h2);
        words("h3", awg->h3);
        words("h4", awg->h4);
        words("i1", awg->i1);
        words("i2", awg->i2);
        words("i3", awg->i3);
        words("i4", awg->i4);
        words("i5", awg->i5);
        words("j1", awg->j1);
        words("j2", awg->j2);
        words("j3", awg->j3);
        number("itime", awg->itime);
      }
    }
    const auto keepalive = [&] {
      if (option_.persistent_keepalive != 0) {
        text += fmt::format("persistent_keepalive_interval={}\n", option_.persistent_keepalive);
      }
    };
    if (!peers_.empty()) {
      for (size_t i = 0; i < peers_.size(); ++i) {
        const Peer& peer = peers_[i];
        const AddrPort resolved =
            TRY(Resolve(ctx, peer.address), fmt::format("resolve endpoint domain for peer {}", i));
        const std::string key = peer.address.ToString();
        {
          const std::lock_guard lock(addr_mutex_);
          const auto known = server_addr_map_.find(key);
          if (known != server_addr_map_.end() && known->second == resolved && update_only) continue;
          server_addr_map_[key] = resolved;
        }
        text += "public_key=" + peer.public_key + "\n";
        if (update_only) text += "update_only=true\n";
        text += "endpoint=" + EndpointText(resolved) + "\n";
        if (peer.reserved) device_->SetReservedFor(resolved, *peer.reserved);
        if (update_only) continue;
        if (!peer.pre_shared_key.empty()) text += "preshared_key=" + peer.pre_shared_key + "\n";
        for (const std::string& allowed : peer.allowed_ips) text += "allowed_ip=" + allowed + "\n";
        keepalive();
      }
      return text;
    }
    const AddrPort resolved = TRY(Resolve(ctx, single_->address), "resolve endpoint domain");
    {
      const std::lock_guard lock(addr_mutex_);
      const std::string key = single_->address.ToString();
      const auto known = server_addr_map_.find(key);
      if (known != server_addr_map_.end() && known->second == resolved && update_only) return "";
      server_addr_map_[key] = resolved;
    }
    text += "public_key=" + single_->public_key + "\n";
    if (update_only) text += "update_only=true\n";
    text += "endpoint=" + EndpointText(resolved) + "\n";
    if (update_only) return text;
    if (!single_->pre_shared_key.empty()) {
      text += "preshared_key=" + single_->pre_shared_key + "\n";
    }
    const bool has4 = std::any_of(prefixes_.begin(), prefixes_.end(),
                                  [](const IpPrefix& p) { return p.addr().Is4(); });
    const bool has6 = std::any_of(prefixes_.begin(), prefixes_.end(),
                                  [](const IpPrefix& p) { return !p.addr().Is4(); });
    if (has4) text += "allowed_ip=0.0.0.0/0\n";
    if (has6) text += "allowed_ip=::/0\n";
    keepalive();
    return text;
  }

 private:
  Result<AddrPort> Resolve(const Context& ctx, const NetAddr& address) const {
    if (address.IsEndpoint()) return address.endpoint().Unmap();
    const IpAddr ip = TRY(
        ResolveIPWithResolver(ctx, address.name(), prefer(), resolver::ProxyServerHostResolver()));
    return AddrPort{ip.Unmap(), address.port()};
  }

  Status Init(const Context& ctx) {
    TRY(Init0(ctx));
    UpdateServerAddr(ctx);
    return {};
  }

  Status Init0(const Context& ctx) {
    if (init_ok_.load(std::memory_order_acquire)) return {};
    TRY(init_mutex_.Lock(ctx));
    const std::lock_guard lock(init_mutex_, std::adopt_lock);
    if (init_ok_.load()) return {};
    if (init_err_) return Fail(*init_err_);
    {
      const std::lock_guard addresses(addr_mutex_);
      server_addr_map_.clear();
    }
    const std::string text = TRY(GenIpcConf(ctx, false));
    if (Status set = device_->SetConfig(text); !set) {
      init_err_ = set.error().Wrap("setup wireguard");
      return Fail(*init_err_);
    }
    server_addr_time_.store(Now().time_since_epoch().count());
    std::vector<IpAddr> addresses;
    for (const IpPrefix& prefix : prefixes_) addresses.push_back(prefix.addr().Unmap());
    Result<ipstack::StackPtr> stack = ipstack::Stack::Start(
        device_->Tun(), {.addresses = std::move(addresses),
                         .mtu = size_t(option_.mtu != 0 ? option_.mtu : kDefaultMtu)});
    if (!stack) {
      init_err_ = stack.error();
      return Fail(*init_err_);
    }
    stack_ = std::move(*stack);
    init_ok_.store(true, std::memory_order_release);
    return {};
  }

  void UpdateServerAddr(const Context& ctx) {
    const int interval = option_.refresh_server_ip_interval;
    if (interval == 0) return;
    const TimePoint last{Duration(server_addr_time_.load())};
    if (Now() - last <= std::chrono::seconds(interval)) return;
    if (!refresh_mutex_.try_lock()) return;
    const std::lock_guard lock(refresh_mutex_, std::adopt_lock);
    const Result<std::string> text = GenIpcConf(ctx, true);
    if (!text) {
      log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}",
                  option_.name, text.error());
      return;
    }
    if (Status set = device_->SetConfig(*text); !set) {
      log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", option_.name,
                  set.error());
      return;
    }
    server_addr_time_.store(Now().time_since_epoch().count());
  }

  const WireGuardOption option_;
  const std::vector<Peer> peers_;
  const std::optional<Peer> single_;
  const std::vector<IpPrefix> prefixes_;
  const std::optional<wireguard::Reserved> reserved_;
  wireguard::DevicePtr device_;
  resolver::ResolverPtr resolver_;

  std::atomic<bool> init_ok_ = false;
  Mutex init_mutex_;
  std::optional<Error> init_err_;
  ipstack::StackPtr stack_;

  std::mutex addr_mutex_;
  std::map<std::string, AddrPort> server_addr_map_;
  std::atomic<int64_t> server_addr_time_ = 0;
  Mutex refresh_mutex_;
};

Result<std::optional<wireguard::Reserved>> ReservedOf(const Bytes& bytes) {
  if (bytes.empty()) return std::nullopt;
  wireguard::Reserved reserved{};
  CopyBytes(reserved, bytes);
  return reserved;
}

// Text that goes into a line of the device's configuration as it is.
Status CheckLineText(std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("invalid amnezia-wg-option {}: a line break", key);
  }
  return {};
}

}  // namespace

void WireGuardPeerOption::Describe(FieldTable<WireGuardPeerOption>& field) {
  field("server", &WireGuardPeerOption::server);
  field("port", &WireGuardPeerOption::port);
  field("public-key", &WireGuardPeerOption::public_key);
  field("pre-shared-key", &WireGuardPeerOption::pre_shared_key, kSecret);
  field("reserved", &WireGuardPeerOption::reserved);
  field("allowed-ips", &WireGuardPeerOption::allowed_ips);
}

void AmneziaWGOption::Describe(FieldTable<AmneziaWGOption>& field) {
  field("jc", &AmneziaWGOption::jc);
  field("jmin", &AmneziaWGOption::jmin);
  field("jmax", &AmneziaWGOption::jmax);
  field("s1", &AmneziaWGOption::s1);
  field("s2", &AmneziaWGOption::s2);
  field("s3", &AmneziaWGOption::s3);
  field("s4", &AmneziaWGOption::s4);
  field("h1", &AmneziaWGOption::h1);
  field("h2", &AmneziaWGOption::h2);
  field("h3", &AmneziaWGOption::h3);
  field("h4", &AmneziaWGOption::h4);
  field("i1", &AmneziaWGOption::i1);
  field("i2", &AmneziaWGOption::i2);
  field("i3", &AmneziaWGOption::i3);
  field("i4", &AmneziaWGOption::i4);
  field("i5", &AmneziaWGOption::i5);
  field("j1", &AmneziaWGOption::j1);
  field("j2", &AmneziaWGOption::j2);
  field("j3", &AmneziaWGOption::j3);
  field("itime", &AmneziaWGOption::itime);
}

void WireGuardOption::Describe(FieldTable<WireGuardOption>& field) {
  field.Base<BasicOption>();
  field.Base<WireGuardPeerOption>();
  field("ip", &WireGuardOption::ip);
  field("ipv6", &WireGuardOption::ipv6);
  field("private-key", &WireGuardOption::private_key, kRequired | kSecret);
  field("workers", &WireGuardOption::workers);
  field("mtu", &WireGuardOption::mtu);
  field("udp", &WireGuardOption::udp);
  field("persistent-keepalive", &WireGuardOption::persistent_keepalive);
  field("amnezia-wg-option", &WireGuardOption::amnezia_wg_option);
  field("peers", &WireGuardOption::peers);
  field("remote-dns-resolve", &WireGuardOption::remote_dns_resolve);
  field("dns", &WireGuardOption::dns);
  field("refresh-server-ip-interval", &WireGuardOption::refresh_server_ip_interval);
}

Result<std::vector<IpPrefix>> WireGuardOption::Prefixes() const { return LocalPrefixes(ip, ipv6); }

Result<BasePtr> NewWireGuard(WireGuardOption option) {
  ServerOption server;
  static_cast<BasicOption&>(server) = option;
  server.server = option.server;
  server.port = option.port;
  server.udp = option.udp;
  server.tfo = false;
  server.mptcp = false;

  const std::optional<wireguard::Reserved> reserved = TRY(ReservedOf(option.reserved));
  if (!option.reserved.empty() && option.reserved.size() != 3) {
    return Fail("invalid reserved value, required 3 bytes, got {}", option.reserved.size());
  }
  std::vector<IpPrefix> prefixes = TRY(option.Prefixes());
  option.private_key = TRY(KeyAsHex(option.private_key), "decode private key");

  std::vector<Peer> peers;
  std::optional<Peer> single;
  for (size_t i = 0; i < option.peers.size(); ++i) {
    const WireGuardPeerOption& given = option.peers[i];
    Peer peer{.address = given.Addr()};
    peer.public_key =
        TRY(KeyAsHex(given.public_key), fmt::format("decode public key for peer {}", i));
    if (!given.pre_shared_key.empty()) {
      peer.pre_shared_key =
          TRY(KeyAsHex(given.pre_shared_key), fmt::format("decode pre shared key for peer {}", i));
    }
    if (given.allowed_ips.empty()) return Fail("missing allowed_ips for peer {}", i);
    for (const std::string& allowed : given.allowed_ips) {
      TRY(IpPrefix::Parse(allowed), fmt::format("invalid allowed_ips for peer {}", i));
      peer.allowed_ips.push_back(allowed);
    }
    if (!given.reserved.empty() && given.reserved.size() != 3) {
      return Fail("invalid reserved value for peer {}, required 3 bytes, got {}", i,
                  given.reserved.size());
    }
    peer.reserved = TRY(ReservedOf(given.reserved));
    peers.push_back(std::move(peer));
  }
  if (peers.empty()) {
    single = Peer{.address = option.Addr()};
    single->public_key = TRY(KeyAsHex(option.public_key), "decode peer public key");
    if (!option.pre_shared_key.empty()) {
      single->pre_shared_key = TRY(KeyAsHex(option.pre_shared_key), "decode pre shared key");
    }
  }
  if (const auto& awg = option.amnezia_wg_option) {
    for (const auto& [key, value] : {std::pair{"h1", &awg->h1},
                                     {"h2", &awg->h2},
                                     {"h3", &awg->h3},
                                     {"h4", &awg->h4},
                                     {"i1", &awg->i1},
                                     {"i2", &awg->i2},
                                     {"i3", &awg->i3},
                                     {"i4", &awg->i4},
                                     {"i5", &awg->i5},
                                     {"j1", &awg->j1},
                                     {"j2", &awg->j2},
                                     {"j3", &awg->j3}}) {
      TRY(CheckLineText(key, *value));
    }
    TRY(wireguard::CheckJunk(uint64_t(std::max(awg->jc, 0)), uint64_t(std::max(awg->jmax, 0)),
                             CurrentTimings().rekey_timeout),
        "invalid amnezia-wg-option");
  }
  auto adapter = std::make_shared<WireGuard>(option, server, std::move(peers), std::move(single),
                                             std::move(prefixes), reserved);
  TRY(adapter->Build());
  return adapter;
}

Result<std::string> WireGuardConfigText(Base& adapter, const Context& ctx, bool update_only) {
  auto* wireguard = dynamic_cast<WireGuard*>(&adapter);
  if (wireguard == nullptr) return Fail("not a WireGuard adapter");
  return wireguard->GenIpcConf(ctx, update_only);
}

void SetWireGuardTimingsForTesting(std::optional<wireguard::Timings> timings) {
  const std::lock_guard lock(timings_mutex);
  test_timings = timings;
}

}  // namespace kestrune::outbound
