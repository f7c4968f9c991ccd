#include "core/Corvane/adapter/outbound/openvpn.h"

#include <mutex>

#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/dns/name_server.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/openvpn/client.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/ipstack/stack.h"

namespace kestrune::outbound {
namespace {

using namespace std::chrono_literals;

// The window that the tunnel's connections offer. Their round trip holds the server's queue and
// both ends' turns at the processor, which grow with the machine's load: a smaller window caps a
// stream at itself per round trip long before the server does.
constexpr size_t kTunnelWindow = 1024 * 1024;

bool IsClosedError(const Error& error) { return error.Is(kErrClosed) || error.Is(kErrEof); }

// One tunnel: the client, the stack on its addresses, and the loops that watch the link. Whatever
// ends first of them stops the rest, once.
struct Tunnel : std::enable_shared_from_this<Tunnel> {
  std::string name;
  openvpn::ClientPtr client;
  resolver::ResolverPtr resolver;       // the remote one, when names are resolved inside the tunnel
  std::function<void(Tunnel*)> forget;  // clears the adapter's current tunnel if it is this one
  std::atomic<bool> stopping = false;
  TaskGroup loops;  // last

  // The link may fail, and stop the tunnel, while the stack is still being made.
  void SetStack(ipstack::StackPtr made) {
    bool stopped = false;
    {
      const std::lock_guard lock(stack_mutex_);
      stack_ = made;
      stopped = stack_closed_;
    }
    if (stopped) made->Close();
  }
  ipstack::StackPtr Stack() {
    const std::lock_guard lock(stack_mutex_);
    return stack_;
  }

  void Stop() {
    if (stopping.exchange(true)) return;
    loops.Cancel();
    // Never on the stack's own task, which closing the stack ends. The stack goes first, so that
    // what its connections still have to say, a last FIN or the resets, reaches the server while
    // the link is up; closing it closes the link.
    Spawn([self = shared_from_this()] {
      ipstack::StackPtr stack;
      {
        const std::lock_guard lock(self->stack_mutex_);
        self->stack_closed_ = true;
        stack = self->stack_;
      }
      if (stack) stack->Close();
      self->client->Close();
      self->forget(self.get());
    });
  }

  void KeepAlive(Duration every) {
    while (Sleep(loops.context(), every)) {
      const Duration idle = client->SinceSend();
      if (idle < every) continue;
      const Status sent = client->WritePing(loops.context());
      if (!sent) {
        if (!sent.error().Is(kErrCanceled) && !IsClosedError(sent.error())) {
          log::Warnln("[OpenVPN]({}) error writing ping packet: {}", name, sent.error());
        }
        break;
      }
      log::Debugln("[OpenVPN]({}) sent ping packet after {}s idle", name,
                   std::chrono::round<std::chrono::seconds>(idle).count());
    }
    Stop();
  }

  void WatchSilence(Duration limit) {
    while (Sleep(loops.context(), limit)) {
      const Duration silence = client->SinceReceive();
      if (silence < limit) continue;
      log::Warnln("[OpenVPN]({}) ping-restart timeout: no packet received for {}s", name,
                  std::chrono::round<std::chrono::seconds>(silence).count());
      break;
    }
    Stop();
  }

 private:
  std::mutex stack_mutex_;
  ipstack::StackPtr stack_;
  bool stack_closed_ = false;
};

// The stack's packets go to the data channel and come from it, until the stack closes the device.
// The tunnel's loops ending doesn't stop it: the stack's last packets still go out after that.
class LinkDevice final : public ipstack::PacketDevice {
 public:
  LinkDevice(std::weak_ptr<Tunnel> tunnel, openvpn::ClientPtr client, size_t mtu)
      : tunnel_(std::move(tunnel)), client_(std::move(client)), mtu_(mtu) {}

  Result<Buffer> ReadPacket() override {
    Result<Buffer> packet = client_->ReadIPPacket(closing_.context());
    if (!packet) Stopped(packet.error(), "error reading packet from OpenVPN link", true);
    return packet;
  }
  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    Result<size_t> count = client_->ReadIPPackets(closing_.context(), packets);
    if (!count) Stopped(count.error(), "error reading packet from OpenVPN link", true);
    return count;
  }
  Status WritePacket(ByteView packet) override {
    Status written = client_->WriteIPPacket(closing_.context(), packet);
    if (!written) Stopped(written.error(), "error writing packet to OpenVPN link", false);
    return written;
  }
  Status WritePackets(std::span<const ByteView> packets) override {
    Status written = client_->WriteIPPackets(closing_.context(), packets);
    if (!written) Stopped(written.error(), "error writing packet to OpenVPN link", false);
    return written;
  }
  void Close() override {
    closing_.Cancel();
    client_->Close();
  }
  size_t Mtu() const override { return mtu_; }

 private:
  void Stopped(const Error& error, std::string_view what, bool reading) {
    const std::shared_ptr<Tunnel> tunnel = tunnel_.lock();
    if (tunnel == nullptr) return;
    if (!tunnel->stopping && !error.Is(kErrCanceled)) {
      if (IsClosedError(error)) {
        if (reading) {
          log::Warnln("[OpenVPN]({}) OpenVPN link closed while reading packet: {}", tunnel->name,
                      error);
        }
      } else {
        log::Warnln("[OpenVPN]({}) {}: {}", tunnel->name, what, error);
      }
    }
    tunnel->Stop();
  }

  const std::weak_ptr<Tunnel> tunnel_;
  const openvpn::ClientPtr client_;
  CancelSource closing_;  // wakes a write that waits for its turn
  const size_t mtu_;
};

class OpenVPN final : public Base {
 public:
  OpenVPN(const OpenVPNOption& option, std::shared_ptr<openvpn::ClientConfig> config,
          std::vector<dns::NameServer> name_servers)
      : Base(AdapterType::kOpenVPN, option),
        option_(option),
        config_(std::move(config)),
        name_servers_(std::move(name_servers)) {}

  bool IsL3Protocol(const Metadata&) override { return true; }
  bool SupportUDP() override { return true; }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    const std::shared_ptr<Tunnel> tunnel = TRY(Run(ctx));
    const ipstack::StackPtr stack = tunnel->Stack();
    StreamPtr conn;
    if (!metadata.Resolved() || tunnel->resolver != nullptr) {
      const DialerPtr through = dialer::NewDialer(
          {dialer::WithOptions(DialOptions()),
           dialer::WithResolver(tunnel->resolver != nullptr ? tunnel->resolver
                                                            : resolver::DefaultResolver()),
           dialer::WithNetDialer([stack](const Context& ctx, std::string_view network,
                                         const AddrPort& to) -> Result<StreamPtr> {
             if (network != "tcp") return Fail("unsupported network {}", network);
             return stack->DialTcp(ctx, to);
           })});
      conn = TRY(through->DialContext(ctx, "tcp", metadata.Destination()));
    } else {
      conn = TRY(stack->DialTcp(ctx, metadata.AddrPort()));
    }
    if (conn == nullptr) return Fail("conn is nil");
    return NewConn(std::move(conn));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    const std::shared_ptr<Tunnel> tunnel = TRY(Run(ctx));
    TRY(Resolve(ctx, *tunnel, metadata));
    PacketStreamPtr packets = TRY(tunnel->Stack()->ListenUdp(0));
    if (packets == nullptr) return Fail("packetConn is nil");
    return NewPacketConn(std::move(packets));
  }

  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    const std::shared_ptr<Tunnel> tunnel = TRY(Run(ctx));
    if (!metadata.Resolved() && metadata.host.empty()) return Fail("can't resolve ip: no host");
    return Resolve(ctx, *tunnel, metadata);
  }

  void Close() override {
    run_.Cancel();
    std::shared_ptr<Tunnel> tunnel;
    {
      const std::lock_guard lock(run_lock_);
      tunnel = std::exchange(current_, nullptr);
    }
    if (tunnel) tunnel->Stop();
    // The remote resolver reaches its upstreams through this adapter.
    const std::lock_guard lock(run_lock_);
    remote_resolver_ = nullptr;
  }

 private:
  Status Resolve(const Context& ctx, const Tunnel& tunnel, Metadata& metadata) {
    if (metadata.Resolved() && tunnel.resolver == nullptr) return {};
    if (metadata.host.empty()) return {};
    metadata.dst_ip =
        TRY(ResolveIPWithResolver(
                ctx, metadata.host, prefer(),
                tunnel.resolver != nullptr ? tunnel.resolver : resolver::DefaultResolver()),
            "can't resolve ip");
    return {};
  }

  struct Pending {
    Event done;
    Result<std::shared_ptr<Tunnel>> result = Fail(kErrCanceled);
  };

  Result<std::shared_ptr<Tunnel>> Run(const Context& ctx) {
    CancelSource wait(ctx);
    const CancelHook closing(run_.context(), [&wait] { wait.Cancel(); });
    TRY(run_lock_.Lock(wait.context()));
    if (current_) {
      std::shared_ptr<Tunnel> tunnel = current_;
      run_lock_.unlock();
      return tunnel;
    }
    if (run_.context().IsDone()) {
      run_lock_.unlock();
      return Fail(run_.context().Check().error());
    }
    if (option_.handshake_timeout == 0) {
      Result<std::shared_ptr<Tunnel>> started = StartLocked(wait.context());
      run_lock_.unlock();
      return started;
    }
    // The start goes on when the caller gives up, and serves the next dial.
    auto pending = std::make_shared<Pending>();
    const auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
    const bool spawned = Spawn([self, pending] {
      pending->result = self->StartLocked(
          self->run_.context().WithTimeout(std::chrono::seconds(self->option_.handshake_timeout)));
      self->run_lock_.unlock();
      pending->done.Set();
    });
    if (!spawned) {
      run_lock_.unlock();
      return Fail("no task for the OpenVPN handshake");
    }
    TRY(pending->done.Wait(wait.context()));
    return pending->result;
  }

  Result<std::shared_ptr<Tunnel>> StartLocked(const Context& ctx) {
    Result<StreamPtr> conn = dialer()->DialContext(ctx, config_->proto, server());
    if (!conn) return Fail("connect OpenVPN server: {}", conn.error());
    const openvpn::PacketIOPtr io = config_->proto == "tcp" ? openvpn::NewTCPPacketIO(*conn)
                                                            : openvpn::NewDatagramPacketIO(*conn);
    Result<openvpn::ClientPtr> client = openvpn::Client::New(config_, io);
    if (!client) {
      io->Close();
      return Fail(client.error());
    }
    const Result<openvpn::PushReply> reply = (*client)->Handshake(ctx);
    if (!reply) {
      (*client)->Close();
      return Fail("make OpenVPN handshake: {}", reply.error());
    }
    log::Debugln(
        "[OpenVPN]({}) handshake complete: prefixes={} routes={} peer-id={} dns={} redirect={} "
        "block-ipv6={}",
        Name(), Texts(reply->prefixes), Texts(reply->routes), reply->peer_id, Texts(reply->dns),
        reply->redirect, reply->block_ipv6);

    auto tunnel = std::make_shared<Tunnel>();
    tunnel->name = Name();
    tunnel->client = *client;
    const std::weak_ptr<OpenVPN> weak = std::static_pointer_cast<OpenVPN>(shared_from_this());
    tunnel->forget = [weak](Tunnel* gone) {
      const std::shared_ptr<OpenVPN> self = weak.lock();
      if (self == nullptr) return;
      const std::lock_guard lock(self->run_lock_);
      if (self->current_.get() == gone) self->current_ = nullptr;
    };
    ipstack::StackOptions options;
    for (const IpPrefix& prefix : reply->prefixes) {
      const IpAddr addr = prefix.addr().Unmap();
      const bool taken = std::ranges::any_of(
          options.addresses, [&](const IpAddr& other) { return other.Is4() == addr.Is4(); });
      if (!taken) options.addresses.push_back(addr);
    }
    const size_t mtu = option_.mtu > 0 ? option_.mtu : 1500;
    options.mtu = mtu;
    options.tcp_receive_buffer = kTunnelWindow;
    auto device = std::make_shared<LinkDevice>(tunnel, *client, mtu);
    Result<ipstack::StackPtr> stack = ipstack::Stack::Start(device, std::move(options));
    if (!stack) {
      (*client)->Close();
      return Fail("create OpenVPN stack device: {}", stack.error());
    }
    tunnel->SetStack(*stack);
    if (!name_servers_.empty() && remote_resolver_ == nullptr) {
      // Its queries travel through this adapter, and so through the tunnel. IPv6 answers are of
      // use only where the server gave the tunnel an IPv6 address.
      std::vector<dns::NameServer> servers = name_servers_;
      for (dns::NameServer& server : servers) server.proxy_adapter = shared_from_this();
      const bool ipv6 = std::ranges::any_of(
          reply->prefixes, [](const IpPrefix& prefix) { return prefix.addr().Unmap().Is6(); });
      remote_resolver_ = dns::NewResolver({.main = std::move(servers), .ipv6 = ipv6}).main;
    }
    tunnel->resolver = remote_resolver_;
    if (config_->ping_interval > Duration::zero()) {
      tunnel->loops.Spawn([tunnel, every = config_->ping_interval] { tunnel->KeepAlive(every); });
    }
    if (config_->ping_restart > Duration::zero()) {
      tunnel->loops.Spawn([tunnel, limit = config_->ping_restart] { tunnel->WatchSilence(limit); });
    }
    current_ = tunnel;
    return tunnel;
  }

  template <typename List>
  static std::string Texts(const List& list) {
    std::vector<std::string> texts;
    for (const auto& item : list) texts.push_back(item.ToString());
    return fmt::format("[{}]", fmt::join(texts, " "));
  }

  const OpenVPNOption option_;
  const std::shared_ptr<openvpn::ClientConfig> config_;
  const std::vector<dns::NameServer> name_servers_;  // only with remote-dns-resolve
  Mutex run_lock_;
  std::shared_ptr<Tunnel> current_;
  resolver::ResolverPtr remote_resolver_;  // made at the first start, kept for the adapter's life
  CancelSource run_;
};

}  // namespace

void OpenVPNOption::Describe(FieldTable<OpenVPNOption>& field) {
  field.Base<ServerOption>();
  field("proto", &OpenVPNOption::proto);
  field("dev", &OpenVPNOption::dev);
  field("cipher", &OpenVPNOption::cipher);
  field("data-ciphers", &OpenVPNOption::data_ciphers);
  field("data-ciphers-fallback", &OpenVPNOption::data_ciphers_fallback);
  field("auth", &OpenVPNOption::auth);
  field("comp-lzo", &OpenVPNOption::comp_lzo);
  field("ca", &OpenVPNOption::ca, kRequired);
  field("cert", &OpenVPNOption::cert);
  field("key", &OpenVPNOption::key, kSecret);
  field("tls-auth", &OpenVPNOption::tls_auth, kSecret);
  field("key-direction", &OpenVPNOption::key_direction);
  field("tls-crypt", &OpenVPNOption::tls_crypt, kSecret);
  field("tls-crypt-v2", &OpenVPNOption::tls_crypt_v2, kSecret);
  field("username", &OpenVPNOption::username);
  field("password", &OpenVPNOption::password, kSecret);
  field("peer-info", &OpenVPNOption::peer_info);
  field("ping", &OpenVPNOption::ping);
  field("ping-restart", &OpenVPNOption::ping_restart);
  field("handshake-timeout", &OpenVPNOption::handshake_timeout);
  field("mtu", &OpenVPNOption::mtu);
  field("remote-dns-resolve", &OpenVPNOption::remote_dns_resolve);
  field("dns", &OpenVPNOption::dns);
}

Result<BasePtr> NewOpenVPN(const OpenVPNOption& option) {
  if (option.handshake_timeout < 0) return Fail("openvpn handshake timeout must be non-negative");
  auto config = std::make_shared<openvpn::ClientConfig>();
  config->remote_host = option.server;
  config->remote_port = option.port;
  config->proto = option.proto;
  config->dev = option.dev;
  config->cipher = option.cipher;
  config->data_ciphers = option.data_ciphers;
  config->fallback_cipher = option.data_ciphers_fallback;
  config->auth = option.auth;
  config->comp_lzo = option.comp_lzo;
  config->ca = option.ca;
  config->cert = option.cert;
  config->key = option.key;
  config->tls_auth = option.tls_auth;
  config->tls_crypt = option.tls_crypt;
  config->tls_crypt_v2 = option.tls_crypt_v2;
  config->key_direction = option.key_direction;
  config->username = option.username;
  config->password = option.password;
  config->peer_info = option.peer_info;
  config->ping_interval = FromSeconds(option.ping);
  config->ping_restart = FromSeconds(option.ping_restart);
  TRY(config->Prepare());
  std::vector<dns::NameServer> name_servers;
  if (option.remote_dns_resolve && !option.dns.empty()) {
    name_servers = TRY(dns::ParseNameServer(option.dns));
  }
  return BasePtr(std::make_shared<OpenVPN>(option, std::move(config), std::move(name_servers)));
}

}  // namespace kestrune::outbound
