#include "core/Corvane/adapter/outbound/masque.h"

#include <atomic>

#include "base/build_settings.h"
#include "base/encoding.h"
#include "core/Corvane/adapter/outbound/inner_stack.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/masque/connect_ip.h"
#include "core/Corvane/transport/masque/l4_client.h"
#include "core/Corvane/transport/masque/tls.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/runtime/channel.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/ipstack/stack.h"
#include "core/wire/tls/client.h"

namespace kestrune::outbound {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kL4Mode = "h3-l4proxy";
constexpr size_t kDefaultMtu = 1280;
// Packets handed on at once between the tunnel and the stack.
constexpr size_t kBatch = 64;
// The window that the tunnel's connections offer. Their round trip holds both ends' stacks, the
// service and the HTTP/2 or QUIC connection between, each a turn at the processor: a quarter
// megabyte held one stream to itself per round trip while the sender had room for much more, and
// on a busy machine a megabyte did too, the round trip growing to milliseconds. The HTTP/3
// session's queue of datagrams for the tunnel holds a whole window of packets.
constexpr size_t kTunnelWindow = 4 * 1024 * 1024;

bool IsClosedError(const Error& error) {
  return error.Is(kErrClosed) || error.Is(kErrClosedPipe) || error.Is(kErrCanceled);
}

// One tunnel that is up: its packet connection, and whatever else must end with it.
struct Tunnel {
  masque::IpConnPtr conn;
  std::function<void()> close_carrier;
  std::atomic<bool> ended = false;
};

class Masque final : public Base {
 public:
  Masque(const ServerOption& server, const MasqueOption& option)
      : Base(AdapterType::kMasque, server), option_(option), tasks_(run_.context()) {}
  ~Masque() override { Close(); }

  Status Init(tls::ClientConfig tls, std::string uri, std::vector<IpPrefix> prefixes) {
    tls_ = std::move(tls);
    uri_ = std::move(uri);
    quic_.datagrams = true;
    quic_.initial_packet_size = 1242;
    quic_.keep_alive_period = 30s;
    const std::weak_ptr<Base> weak = weak_from_this();
    if (option_.network == kL4Mode) {
      l4_ = std::make_unique<masque::L4Client>(
          [weak](const Context& ctx) -> Result<quic::ConnectionPtr> {
            const auto self = std::static_pointer_cast<Masque>(weak.lock());
            if (!self) return Fail(kErrClosed);
            return self->DialQuic(ctx);
          },
          run_.context());
      if (option_.udp) {
        log::Warnln("[Masque]({}) L4 proxy mode is not supported for UDP", option_.name);
      }
      return {};
    }
    prefixes_ = std::move(prefixes);
    const size_t mtu = option_.mtu > 0 ? size_t(option_.mtu) : kDefaultMtu;
    // The tunnel paces what it carries by its own flow control: a packet lost between it and the
    // stack would only cost a connection a retransmission and half its window.
    auto [ours, theirs] = ipstack::MakeDevicePair(mtu, 1024, ipstack::WhenFull::kWait);
    device_ = ours;
    stack_device_ = theirs;
    if (option_.remote_dns_resolve && !option_.dns.empty()) {
      resolver_ = TRY(NewInnerResolver(weak, option_.name, AdapterType::kMasque, option_.dns,
                                       HasIpv6(prefixes_)));
    }
    return {};
  }

  bool SupportUDP() override { return option_.udp && !l4_; }
  bool IsL3Protocol(const Metadata&) override { return true; }

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = Base::ProxyInfo();
    info.dialer_proxy = option_.dialer_proxy;
    return info;
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    if (l4_) {
      masque::L4Client* l4 = l4_.get();
      const StreamPtr conn = TRY(DialInner(ctx, metadata, DialOptions(), resolver_,
                                           [l4](const Context& ctx, const AddrPort& to) {
                                             return l4->DialContext(ctx, to.ToString());
                                           }));
      if (conn == nullptr) return Fail("conn is nil");
      return NewConn(conn);
    }
    TRY(Run(ctx));
    return NewConn(TRY(DialInStack(ctx, metadata, DialOptions(), resolver_, stack_)));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    if (l4_) return Fail("masque L4 proxy mode is not supported for UDP");
    TRY(Run(ctx));
    return NewPacketConn(TRY(ListenInStack(ctx, metadata, prefer(), resolver_, stack_)));
  }

  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    return ResolveInner(ctx, metadata, prefer(), resolver_);
  }

  void Close() override {
    run_.Cancel();
    EndTunnel(CurrentTunnel());
    if (stack_) stack_->Close();
    if (device_) device_->Close();
    if (l4_) l4_->Close();
  }

 private:
  // The client certificate is made anew before it expires, so that a long-lived adapter keeps
  // being let in.
  Result<quic::ConnectionPtr> DialQuic(const Context& ctx) {
    const std::shared_ptr<tuic::PacketDialer> packets = tuic::PacketDialerOf(dialer());
    const tuic::QuicDial dialed =
        TRY(tuic::DialQuic(ctx, Addr(), DialOptions(), *packets, tls_, quic_, false));
    tuic::SetCongestionController(*dialed.connection, option_.congestion_controller, option_.cwnd,
                                  option_.bbr_profile);
    return dialed.connection;
  }

  Status Run(const Context& ctx) {
    if (running_.load()) return {};
    CancelSource waiting(ctx);
    const CancelHook link(run_.context(), [&] { waiting.Cancel(); });
    TRY(run_lock_.Lock(waiting.context()));
    std::unique_lock lock(run_lock_, std::adopt_lock);
    if (running_.load()) return {};
    TRY(run_.context().Check());
    if (option_.handshake_timeout == 0) return StartLocked(waiting.context());
    // The start goes on without a caller who gives up, within its own time.
    auto result = std::make_shared<Channel<Status>>(1);
    const std::weak_ptr<Base> weak = weak_from_this();
    lock.release();
    const bool spawned = tasks_.Spawn(
        [weak, result, ctx = run_.context().WithTimeout(FromSeconds(option_.handshake_timeout))] {
          const auto self = std::static_pointer_cast<Masque>(weak.lock());
          if (!self) return (void)result->TrySend(Fail(kErrClosed));
          const std::lock_guard held(self->run_lock_, std::adopt_lock);
          (void)result->TrySend(self->StartLocked(ctx));
        });
    if (!spawned) {
      run_lock_.unlock();
      return Fail(kErrOutOfMemory);
    }
    return TRY(result->Receive(waiting.context()));
  }

  Status StartLocked(const Context& ctx) {
    if (!stack_) {
      std::vector<IpAddr> addresses;
      for (const IpPrefix& prefix : prefixes_) addresses.push_back(prefix.addr().Unmap());
      stack_ = TRY(ipstack::Stack::Start(
          stack_device_, {.addresses = std::move(addresses), .tcp_receive_buffer = kTunnelWindow}));
      StartUplink();
    }
    auto tunnel = std::make_shared<Tunnel>();
    if (option_.network == "h2") {
      const StreamPtr raw = TRY(dialer()->DialContext(ctx, "tcp", server()));
      tls::ClientConfig h2 = tls_;
      h2.alpn = {"h2"};
      Result<tls::ConnPtr> secured = tls::Client(ctx, raw, h2);
      if (!secured) {
        raw->Close();
        return Fail(secured.error());
      }
      tunnel->conn = TRY(masque::ConnectTunnelH2(ctx, *secured, uri_));
      tunnel->close_carrier = [] {};
    } else {
      const quic::ConnectionPtr connection = TRY(DialQuic(ctx));
      Result<masque::Http3Tunnel> opened = masque::ConnectTunnel(ctx, connection, uri_);
      if (!opened) {
        connection->CloseWithError(0, "");
        return Fail(opened.error());
      }
      tunnel->conn = opened->conn;
      tunnel->close_carrier = [connection] { connection->CloseWithError(0, ""); };
    }
    {
      const std::lock_guard lock(tunnel_mutex_);
      tunnel_ = tunnel;
    }
    running_.store(true);
    const std::weak_ptr<Base> weak = weak_from_this();
    tasks_.Spawn([weak, tunnel] {
      std::vector<Buffer> packets(kBatch);
      for (;;) {
        const Result<size_t> count = tunnel->conn->ReadPackets(packets);
        const auto self = std::static_pointer_cast<Masque>(weak.lock());
        if (!self) return;
        if (!count) {
          if (IsClosedError(count.error()) || tunnel->ended.load()) {
            log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}",
                         self->option_.name, count.error());
            return self->EndTunnel(tunnel);
          }
          log::Warnln("[Masque]({}) error reading from IP connection: {}, continuing...",
                      self->option_.name, count.error());
          continue;
        }
        if (Status written = self->device_->WriteOwnedPackets(std::span(packets).first(*count));
            !written) {
          log::Errorln("[Masque]({}) error writing to TUN device: {}", self->option_.name,
                       written.error());
          return self->EndTunnel(tunnel);
        }
      }
    });
    return {};
  }

  // One reader of the stack's packets for the adapter's life: each goes into the tunnel of the
  // moment, or nowhere while there is none.
  void StartUplink() {
    const std::weak_ptr<Base> weak = weak_from_this();
    tasks_.Spawn([weak, device = device_] {
      std::vector<Buffer> packets(kBatch);
      std::vector<MutableBytes> spans;
      std::vector<Buffer> answers;
      for (;;) {
        const Result<size_t> count = device->ReadPackets(packets);
        const auto self = std::static_pointer_cast<Masque>(weak.lock());
        if (!self) return;
        if (!count) {
          log::Errorln("[Masque]({}) error reading from TUN device: {}", self->option_.name,
                       count.error());
          return self->EndTunnel(self->CurrentTunnel());
        }
        const std::shared_ptr<Tunnel> tunnel = self->CurrentTunnel();
        if (!tunnel) continue;
        spans.clear();
        for (Buffer& packet : std::span(packets).first(*count)) spans.push_back(packet.span());
        answers.clear();
        self->Uplink(tunnel, spans, answers);
        for (const Buffer& answer : answers) {
          if (answer.empty()) continue;
          if (Status written = device->WritePacket(answer); !written) {
            log::Warnln("[Masque]({}) error writing ICMP to TUN device: {}, continuing...",
                        self->option_.name, written.error());
          }
        }
      }
    });
  }

  // A packet that fails is left out, and those after it go on, unless the tunnel has closed.
  void Uplink(const std::shared_ptr<Tunnel>& tunnel, std::span<const MutableBytes> packets,
              std::vector<Buffer>& answers) {
    while (!packets.empty()) {
      size_t taken = 0;
      const Status sent = tunnel->conn->WritePackets(packets, answers, taken);
      packets = packets.subspan(taken);
      if (sent) continue;
      if (IsClosedError(sent.error())) {
        log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}",
                     option_.name, sent.error());
        return EndTunnel(tunnel);
      }
      log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", option_.name,
                  sent.error());
    }
  }

  std::shared_ptr<Tunnel> CurrentTunnel() {
    const std::lock_guard lock(tunnel_mutex_);
    return tunnel_;
  }

  // Once per tunnel, from whichever side noticed first; the next dial brings up another.
  void EndTunnel(const std::shared_ptr<Tunnel>& tunnel) {
    if (!tunnel || tunnel->ended.exchange(true)) return;
    {
      const std::lock_guard lock(tunnel_mutex_);
      if (tunnel_ == tunnel) {
        tunnel_ = nullptr;
        running_.store(false);
      }
    }
    tunnel->conn->Close();
    tunnel->close_carrier();
  }

  const MasqueOption option_;
  tls::ClientConfig tls_;
  quic::Config quic_;
  std::string uri_;
  std::vector<IpPrefix> prefixes_;
  resolver::ResolverPtr resolver_;
  std::unique_ptr<masque::L4Client> l4_;

  CancelSource run_;
  Mutex run_lock_;
  std::atomic<bool> running_ = false;
  ipstack::PacketDevicePtr device_;
  ipstack::PacketDevicePtr stack_device_;
  ipstack::StackPtr stack_;
  std::mutex tunnel_mutex_;
  std::shared_ptr<Tunnel> tunnel_;
  TaskGroup tasks_;
};

Result<Bytes> DecodeKey(const std::string& text, std::string_view what) {
  Result<Bytes> decoded = Base64Decode(text);
  if (!decoded) return Fail("failed to decode {} key: {}", what, decoded.error());
  return decoded;
}

}  // namespace

void MasqueOption::Describe(FieldTable<MasqueOption>& field) {
  field.Base<BasicOption>();
  field("server", &MasqueOption::server, kRequired);
  field("port", &MasqueOption::port, kRequired);
  field("private-key", &MasqueOption::private_key, kRequired | kSecret);
  field("public-key", &MasqueOption::public_key, kRequired);
  field("ip", &MasqueOption::ip);
  field("ipv6", &MasqueOption::ipv6);
  field("uri", &MasqueOption::uri);
  field("sni", &MasqueOption::sni);
  field("mtu", &MasqueOption::mtu);
  field("udp", &MasqueOption::udp);
  field("handshake-timeout", &MasqueOption::handshake_timeout);
  field("skip-cert-verify", &MasqueOption::skip_cert_verify);
  field("name-cert-verify", &MasqueOption::name_cert_verify);
  field("network", &MasqueOption::network);
  field("congestion-controller", &MasqueOption::congestion_controller);
  field("cwnd", &MasqueOption::cwnd);
  field("bbr-profile", &MasqueOption::bbr_profile);
  field("remote-dns-resolve", &MasqueOption::remote_dns_resolve);
  field("dns", &MasqueOption::dns);
}

Result<BasePtr> NewMasque(const MasqueOption& option) {
  if (option.handshake_timeout < 0) return Fail("masque handshake timeout must be non-negative");
  // The stack's segments are reckoned from it: it must hold an IP and a TCP header, and fit the
  // length field of a packet.
  if (option.mtu != 0 && (option.mtu < 576 || option.mtu > 65535)) {
    return Fail("masque mtu {} is outside 576 to 65535", option.mtu);
  }
  const bool l4 = option.network == kL4Mode;
  ServerOption server;
  static_cast<BasicOption&>(server) = option;
  server.server = option.server;
  server.port = option.port;
  server.udp = option.udp && !l4;
  server.tfo = false;
  server.mptcp = false;

  const Bytes private_der = TRY(DecodeKey(option.private_key, "private"));
  const tls::PrivateKey key = TRY(masque::ParseAccountKey(private_der));
  const Bytes public_der = TRY(DecodeKey(option.public_key, "public"));
  Bytes server_key = TRY(masque::ParseServerKey(public_der));

  // This build may name no service of its own: then both must be given.
  const std::string uri = option.uri.empty() ? std::string(build::kMasqueUri) : option.uri;
  if (uri.empty() && !l4) return Fail("masque: uri is required, since no default service is set");
  if (!l4) TRY(masque::ParseUriTemplate(uri));
  std::string sni = option.sni;
  if (sni.empty()) sni = std::string(l4 ? build::kMasqueL4Sni : build::kMasqueSni);
  if (sni.empty()) return Fail("masque: sni is required, since no default service is set");

  tls::ClientConfig tls =
      TRY(masque::PrepareTlsConfig(key, std::move(server_key), sni, option.skip_cert_verify),
          "failed to prepare TLS config");
  std::vector<IpPrefix> prefixes;
  if (!l4) prefixes = TRY(LocalPrefixes(option.ip, option.ipv6));
  const auto adapter = std::make_shared<Masque>(server, option);
  TRY(adapter->Init(std::move(tls), uri, std::move(prefixes)));
  return adapter;
}

}  // namespace kestrune::outbound
