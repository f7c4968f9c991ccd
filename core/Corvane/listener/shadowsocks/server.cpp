#include "core/Corvane/listener/shadowsocks/server.h"

#include "base/json.h"
#include "base/text.h"
#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/transport/kcptun/server.h"
#include "core/Corvane/transport/shadowsocks/method.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"

namespace kestrune::listener {
namespace {

using shadowsocks::MethodPtr;
using Disguise = StreamPtr (*)(StreamPtr);

// Each from the address that the client asked.
class Replies final : public WriteBacker {
 public:
  Replies(PacketStreamPtr socket, const Packet& asked,
          std::shared_ptr<shadowsocks::PacketSealer> sealer)
      : socket_(std::move(socket)),
        client_(asked.addr),
        asked_(asked.local),
        sealer_(std::move(sealer)) {}

  Status WriteBack(ByteView payload, const NetAddr& from) override {
    const Buffer datagram = TRY(sealer_->Seal(payload, from));
    return socket_->WriteFrom(datagram, client_, asked_);
  }
  bool SendsDatagrams() const override { return true; }

 private:
  const PacketStreamPtr socket_;
  const NetAddr client_;
  const IpAddr asked_;
  const std::shared_ptr<shadowsocks::PacketSealer> sealer_;
};

// A server also takes the other spellings of the older ciphers.
Result<MethodPtr> PickMethod(const ShadowSocksOption& option) {
  Result<MethodPtr> method = shadowsocks::NewMethod(option.cipher, option.password);
  if (!method && method.error().Is(shadowsocks::kErrCipherNotSupported)) {
    MethodPtr spelled =
        shadowsocks::NewMethod(TRY(shadowsocks::PickCipher(option.cipher, {}, option.password)));
    // As with the exact names, a key made of no password is one that anybody has.
    if (option.password.empty() && ToLower(option.cipher) != "dummy") {
      return Fail("missing password");
    }
    return spelled;
  }
  if (method) TRY((*method)->CheckServable());
  return method;
}

// The methods of the full server. The others, stream ciphers among them, get a plainer one that
// has no kcptun carrier.
bool CarriesKcptun(std::string_view cipher) {
  static constexpr std::string_view kAead[] = {"aes-128-gcm",
                                               "aes-192-gcm",
                                               "aes-256-gcm",
                                               "chacha20-ietf-poly1305",
                                               "xchacha20-ietf-poly1305",
                                               "chacha8-ietf-poly1305",
                                               "xchacha8-ietf-poly1305",
                                               "rabbit128-poly1305",
                                               "aes-128-ccm",
                                               "aes-192-ccm",
                                               "aes-256-ccm",
                                               "aes-128-gcm-siv",
                                               "aes-256-gcm-siv",
                                               "aegis-128l",
                                               "aegis-256",
                                               "aez-384",
                                               "deoxys-ii-256-128",
                                               "lea-128-gcm",
                                               "lea-192-gcm",
                                               "lea-256-gcm",
                                               "ascon128",
                                               "ascon128a"};
  static constexpr std::string_view k2022[] = {
      "2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
      "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};
  const auto listed = [&](const auto& names) {
    return std::find(std::begin(names), std::end(names), cipher) != std::end(names);
  };
  return cipher == "none" || listed(kAead) || listed(k2022);
}

// kcptun takes the place of TCP, so that nothing stands in front of it, and it works only with
// the full server's methods.
Result<std::shared_ptr<const kcptun::Server>> PickKcptun(const ShadowSocksOption& option) {
  if (!option.kcp_tun.enable) return nullptr;
  if (!CarriesKcptun(option.cipher)) {
    return Fail("kcp-tun is not supported with cipher {}", option.cipher);
  }
  const std::pair<bool, std::string_view> fronts[] = {{option.shadow_tls.enable, "shadow-tls"},
                                                      {option.res_tls.enable, "res-tls"},
                                                      {option.jls_config.enable, "jls"}};
  for (const auto& [enabled, name] : fronts) {
    if (enabled) return Fail("kcp-tun and {} can't be used together", name);
  }
  return std::make_shared<const kcptun::Server>(option.kcp_tun);
}

Result<Disguise> PickDisguise(const SimpleObfs& option) {
  if (!option.enable) return +[](StreamPtr conn) { return conn; };
  if (option.mode == "http") return &obfs::NewHTTPObfsServer;
  if (option.mode == "tls") return &obfs::NewTLSObfsServer;
  return Fail("unsupported simple obfs mode: {}", option.mode);
}

Result<MultiAddrListenerPtr> Open(const ShadowSocksOption& option, const Site& site,
                                  std::string config = {}) {
  const MethodPtr method = TRY(PickMethod(option));
  const std::shared_ptr<const kcptun::Server> kcptun = TRY(PickKcptun(option));
  const Disguise disguise = TRY(PickDisguise(option.simple_obfs));
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kShadowSocks, site.additions,
                                        option.mux_option);

  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    const std::optional<std::string> user = FrontUser(*conn);
    const shadowsocks::Request request = TRY(method->AcceptConn(disguise(std::move(conn))));
    return [handler = user ? handler.WithUser(*user) : handler, request] {
      handler.NewConnection(request.stream, request.destination);
    };
  };
  const auto receive = [=](const PacketStreamPtr& socket, Packet packet) {
    Result<shadowsocks::PacketRequest> request = method->AcceptPacket(std::move(packet.data));
    if (!request) return;
    handler.NewPacket({std::move(request->payload), std::move(request->destination), packet.addr,
                       socket->LocalAddr(),
                       request->flow.empty() ? packet.addr.ToString() : request->flow,
                       std::make_shared<Replies>(socket, packet, request->replies)});
  };
  const Frame frame = TRY(Frame::New(option, site.tunnel, decode));
  const Server::StreamHandler serve = frame.Handler();
  const auto bind = [&](Server& server) -> Status {
    frame.EndWith(server);
    server.OnClose([handler] { handler.Close(); });
    for (const std::string_view address : site.Addresses()) {
      if (kcptun != nullptr) {
        // The address gets no TCP socket: its streams come through kcptun.
        PacketStreamPtr socket =
            TRY(server.OpenPackets(site.listen_config, address,
                                   /*reuse_address=*/false, /*answering=*/true));
        if (!Spawn([kcptun, serve, socket] { (void)kcptun->Serve(socket, serve); },
                   Placement::kNextLoop)) {
          return Fail(kErrOutOfMemory);
        }
        continue;
      }
      if (option.udp) TRY(server.ServePackets(site.listen_config, address, receive));
      TRY(server.ServeStreams(site.listen_config, address, serve));
    }
    return {};
  };
  return Server::Open(bind, std::move(config));
}

}  // namespace

void SimpleObfs::Describe(FieldTable<SimpleObfs>& field) {
  field("enable", &SimpleObfs::enable);
  field("mode", &SimpleObfs::mode);
}

void KcpTunOption::Describe(FieldTable<KcpTunOption>& field) {
  field("enable", &KcpTunOption::enable);
  field.Base<kcptun::Config>();
}

void ShadowSocksOption::Describe(FieldTable<ShadowSocksOption>& field) {
  field.Base<FrontOption>();
  field("password", &ShadowSocksOption::password, kRequired | kSecret);
  field("cipher", &ShadowSocksOption::cipher, kRequired);
  field("udp", &ShadowSocksOption::udp);
  field("simple-obfs", &ShadowSocksOption::simple_obfs);
  field("kcp-tun", &ShadowSocksOption::kcp_tun, kSecret);
}

Result<InboundListenerPtr> NewShadowSocks(const ShadowSocksOption& option) {
  return NewInbound("ShadowSocks", option,
                    [option](const Site& site) { return Open(option, site); });
}

Result<MultiAddrListenerPtr> OpenShadowSocks(const ServerLink& link, Tunnel& tunnel) {
  // The control interface shows this.
  const ValueMap shown = {{"Enable", true},
                          {"Listen", link.listen},
                          {"Password", "***"},
                          {"Cipher", link.user},
                          {"Udp", true}};
  return Open({.password = link.password, .cipher = link.user},
              link.SiteFor("DEFAULT-SHADOWSOCKS", tunnel), ToJson(shown));
}

}  // namespace kestrune::listener
