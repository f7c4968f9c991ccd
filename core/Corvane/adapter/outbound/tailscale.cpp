#include "core/Corvane/adapter/outbound/tailscale.h"

#include <atomic>

#include "core/Corvane/adapter/outbound/tailnet_node.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/constant/identity.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::outbound {
namespace {

constexpr Duration kPrefsTimeout = 30s;

std::optional<tailnet::MaskedPrefs> BuildMaskedPrefs(const TailscaleOption& option);

// False for no exit node and for an expression that the node evaluates itself.
bool ExitNodeNeedsStatus(const TailscaleOption& option) {
  if (option.exit_node.empty()) return false;
  return !(option.exit_node.starts_with("auto:") && option.exit_node.size() > 5);
}

std::optional<tailnet::MaskedPrefs> BuildMaskedPrefs(const TailscaleOption& option) {
  tailnet::MaskedPrefs prefs;
  if (option.accept_routes) prefs.route_all = *option.accept_routes;
  if (option.exit_node.starts_with("auto:") && option.exit_node.size() > 5) {
    prefs.auto_exit_node = option.exit_node.substr(5);
  }
  if (option.exit_node_allow_lan_access && !ExitNodeNeedsStatus(option)) {
    prefs.exit_node_allow_lan_access = *option.exit_node_allow_lan_access;
  }
  if (!prefs.Any()) return std::nullopt;
  return prefs;
}

// What the background watcher shares with the adapter, which it may outlive.
struct NodeState {
  TailscaleOption option;
  tailnet::NodePtr node;
  CancelSource cancel;
  Event initialized;
  std::once_flag reported;
  std::optional<Error> init_error;

  void SetBackendInitialized(Status status) {
    std::call_once(reported, [&] {
      if (!status) init_error = status.error();
      initialized.Set();
    });
  }

  Status WaitBackendInitialized(const Context& ctx) {
    TRY(initialized.Wait(ctx));
    TRY(cancel.context().Check());
    if (init_error) return Fail(*init_error);
    return {};
  }

  Status ApplyExitNodePrefs(const Context& parent) {
    const Context ctx = parent.WithTimeout(kPrefsTimeout);
    TRY(node->Start());
    const tailnet::NodeStatus status = TRY(node->GetStatus(ctx));
    tailnet::MaskedPrefs prefs;
    if (option.exit_node_allow_lan_access) {
      prefs.exit_node_allow_lan_access = *option.exit_node_allow_lan_access;
    }
    TRY(node->SelectExitNode(option.exit_node, status, prefs));
    return node->EditPrefs(ctx, prefs);
  }

  void WatchBackendState() {
    if (Status started = node->Start(); !started) return SetBackendInitialized(started);
    const Context& ctx = cancel.context();
    const bool needs_status = ExitNodeNeedsStatus(option);
    bool reported_state = false;
    const Status ended = node->WatchNotifications(ctx, [&](const tailnet::Notification& note) {
      if (!note.state) return true;
      if (!reported_state && *note.state != tailnet::BackendState::kNoState) {
        reported_state = true;
        SetBackendInitialized({});
        if (!needs_status) return false;
      }
      if (needs_status && *note.state == tailnet::BackendState::kRunning) {
        if (Status applied = ApplyExitNodePrefs(ctx); !applied) {
          log::Warnln("[Tailscale]({}) set exit node failed: {}", option.name, applied.error());
        }
        return false;
      }
      return true;
    });
    if (!ended) SetBackendInitialized(ended);
  }
};

class Tailscale;

// The adapter as a DNS upstream.
class TailscaleDnsTransport final : public dns::Client {
 public:
  TailscaleDnsTransport(std::string name, std::weak_ptr<Tailscale> adapter)
      : name_(std::move(name)), adapter_(std::move(adapter)) {}

  std::string Address() const override { return "tailscale://" + name_; }
  Result<dns::Message> ExchangeContext(const Context& ctx, const dns::Message& query) override;

 private:
  const std::string name_;
  const std::weak_ptr<Tailscale> adapter_;
};

ServerOption BaseOption(const TailscaleOption& option) {
  ServerOption server;
  static_cast<BasicOption&>(server) = option;
  server.udp = option.udp;
  server.tfo = false;
  server.mptcp = false;
  return server;
}

class Tailscale final : public Base {
 public:
  explicit Tailscale(const TailscaleOption& option)
      : Base(AdapterType::kTailscale, BaseOption(option)),
        state_(std::make_shared<NodeState>()),
        address_(option.control_url.empty() ? "tailscale" : option.control_url) {
    state_->option = option;
  }

  Status Setup() {
    const std::string name = state_->option.name;
    tailnet::NodeConfig config{
        .state_dir = state_->option.state_dir,
        .hostname = state_->option.hostname,
        .auth_key = state_->option.auth_key,
        .control_url = state_->option.control_url,
        .ephemeral = state_->option.ephemeral,
        .client_version = fmt::format("{} {}", kEngineName, kEngineVersion),
        .upload_logs = false,
        .dial = [name, dialer = dialer()](const Context& ctx, std::string_view network,
                                          std::string_view address) -> Result<StreamPtr> {
          log::Debugln("[Tailscale]({}) SystemDialer: start dial {} {}", name, network, address);
          Result<StreamPtr> conn = [&]() -> Result<StreamPtr> {
            return dialer->DialContext(ctx, network, TRY(NetAddr::Parse(address)));
          }();
          log::Debugln("[Tailscale]({}) SystemDialer: finish dial {} {}, err: {}", name, network,
                       address, conn ? "<nil>" : conn.error().text());
          return conn;
        },
        .listen_packet =
            [name, dialer = dialer()](const Context& ctx, std::string_view network,
                                      std::string_view address) {
              log::Debugln("[Tailscale]({}) SystemPacketListener: start listen {} {}", name,
                           network, address);
              Result<PacketStreamPtr> socket = dialer->ListenPacket(ctx, network, address, {});
              log::Debugln("[Tailscale]({}) SystemPacketListener: finish listen {} {}, err: {}",
                           name, network, address, socket ? "<nil>" : socket.error().text());
              return socket;
            },
        .lookup =
            [name](const Context& ctx, std::string_view host) {
              log::Debugln("[Tailscale]({}) LookupHook: start lookup {}", name, host);
              Result<resolver::Addresses> ips =
                  resolver::LookupIPWithResolver(ctx, host, resolver::ProxyServerHostResolver());
              log::Debugln("[Tailscale]({}) LookupHook: finish lookup {}, ips: [{}], err: {}", name,
                           host, ips ? fmt::format("{}", fmt::join(*ips, " ")) : "",
                           ips ? "<nil>" : ips.error().text());
              return ips;
            },
        .extra_roots = ca::GetCertPool(),
        .user_log =
            [name](std::string_view line) { log::Infoln("[Tailscale]({}) {}", name, line); },
        .backend_log =
            [name](std::string_view line) { log::Debugln("[Tailscale]({}) {}", name, line); },
    };
    state_->node = TRY(tailnet::NewTailnetNode(std::move(config)));
    dns_resolver_ =
        dns::NewResolver({.main = {{.net = "tailscale", .addr = name}}, .ipv6 = true}).main;
    const auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
    unregister_dns_ = dns::RegisterAdapterUpstream(
        name, std::make_shared<TailscaleDnsTransport>(name, std::weak_ptr<Tailscale>(self)));
    return {};
  }

  std::string Addr() const override { return address_; }
  bool IsL3Protocol(const Metadata&) override { return true; }

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = Base::ProxyInfo();
    info.dialer_proxy = state_->option.dialer_proxy;
    return info;
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(EnsureStarted(ctx));
    const tailnet::NodePtr node = state_->node;
    const auto [own4, own6] = node->TailnetAddresses();
    dialer::Options options = DialOptions();
    options.push_back(dialer::WithResolver(dns_resolver_));
    options.push_back(dialer::WithNetDialer(
        [node, own4 = own4, own6 = own6](const Context& ctx, std::string_view, const AddrPort& to) {
          const AddrPort target = to.Unmap();
          return node->DialTcp(ctx, target.addr.Is6() ? own6 : own4, target);
        }));
    StreamPtr conn =
        TRY(dialer::NewDialer(options)->DialContext(ctx, "tcp", metadata.Destination()));
    if (conn == nullptr) return Fail("conn is nil");
    return NewConn(std::move(conn));
  }

  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    if (metadata.host.empty()) return {};
    metadata.dst_ip =
        TRY(ResolveIPWithResolver(ctx, metadata.host, prefer(), dns_resolver_), "can't resolve ip");
    return {};
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(EnsureStarted(ctx));
    TRY(ResolveUDP(ctx, metadata));
    const auto [own4, own6] = state_->node->TailnetAddresses();
    const IpAddr local = metadata.dst_ip.Unmap().Is6() ? own6 : own4;
    PacketStreamPtr socket = TRY(state_->node->ListenUdp("udp", JoinHostPort(local.ToString(), 0)));
    if (socket == nullptr) return Fail("packetConn is nil");
    return NewPacketConn(std::move(socket));
  }

  Result<dns::Message> Exchange(const Context& ctx, const dns::Message& query) {
    const std::optional<dns::Question> question = query.question();
    if (!question) return Fail("should have one question at least");
    TRY(EnsureStarted(ctx));
    const std::string type = dns::TypeName(question->type);
    if (type.starts_with("TYPE") || !dns::TypeFromName(type)) {
      return Fail("unsupported query type: {}", question->type);
    }
    TRY(state_->node->Start());
    const Bytes raw = TRY(state_->node->QueryDns(ctx, question->name, type));
    dns::Message reply = TRY(dns::Message::Parse(raw));
    reply.set_id(query.id());
    return reply;
  }

  void Close() override {
    state_->cancel.Cancel();
    state_->initialized.Set();
    if (unregister_dns_) std::exchange(unregister_dns_, nullptr)();
    bool started = false;
    {
      const std::lock_guard lock(start_mutex_);
      if (!start_ran_) {
        start_ran_ = true;
        start_error_ = Error("tailscale outbound closed");
      }
      started = server_started_;
    }
    watcher_.Close();
    if (started) {
      if (Status closed = state_->node->Close(); !closed) {
        log::Debugln("[Tailscale]({}) close: {}", state_->option.name, closed.error());
      }
    }
  }

 private:
  Status Start() {
    const std::lock_guard lock(start_mutex_);
    if (start_ran_) return start_error_ ? Fail(*start_error_) : Status();
    start_ran_ = true;
    const tailnet::NodePtr& node = state_->node;
    if (Status started = node->Start(); !started) {
      start_error_ = started.error();
      state_->SetBackendInitialized(started);
      return started;
    }
    server_started_ = true;
    if (const std::optional<tailnet::MaskedPrefs> prefs = BuildMaskedPrefs(state_->option)) {
      const Context ctx = state_->cancel.context().WithTimeout(kPrefsTimeout);
      Status applied = node->Start();
      if (applied) applied = node->EditPrefs(ctx, *prefs);
      if (!applied) {
        start_error_ = applied.error();
        state_->SetBackendInitialized(applied);
        return applied;
      }
    }
    watcher_.Spawn([state = state_] { state->WatchBackendState(); });
    return {};
  }

  Status EnsureStarted(const Context& ctx) {
    TRY(Start());
    return state_->WaitBackendInitialized(ctx);
  }

  const std::shared_ptr<NodeState> state_;
  const std::string address_;
  resolver::ResolverPtr dns_resolver_;
  std::function<void()> unregister_dns_;

  Mutex start_mutex_;
  bool start_ran_ = false;
  std::optional<Error> start_error_;
  bool server_started_ = false;
  TaskGroup watcher_;
};

Result<dns::Message> TailscaleDnsTransport::ExchangeContext(const Context& ctx,
                                                            const dns::Message& query) {
  const std::shared_ptr<Tailscale> adapter = adapter_.lock();
  if (adapter == nullptr) return Fail("tailscale outbound closed");
  return adapter->Exchange(ctx, query);
}

}  // namespace

void TailscaleOption::Describe(FieldTable<TailscaleOption>& field) {
  field.Base<BasicOption>();
  field("hostname", &TailscaleOption::hostname);
  field("auth-key", &TailscaleOption::auth_key, kSecret);
  field("control-url", &TailscaleOption::control_url);
  field("state-dir", &TailscaleOption::state_dir);
  field("ephemeral", &TailscaleOption::ephemeral);
  field("udp", &TailscaleOption::udp);
  field("accept-routes", &TailscaleOption::accept_routes);
  field("exit-node", &TailscaleOption::exit_node);
  field("exit-node-allow-lan-access", &TailscaleOption::exit_node_allow_lan_access);
}

Result<BasePtr> NewTailscale(TailscaleOption option) {
  (void)BuildMaskedPrefs(option);
  if (option.state_dir.empty()) option.state_dir = "tailscale";
  option.state_dir = TRY(Paths().ResolveSafe(option.state_dir));
  auto adapter = std::make_shared<Tailscale>(option);
  TRY(adapter->Setup());
  return adapter;
}

}  // namespace kestrune::outbound
