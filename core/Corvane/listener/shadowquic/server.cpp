#include "core/Corvane/listener/shadowquic/server.h"

#include "base/text.h"
#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/listener/inner/inner.h"
#include "core/Corvane/listener/tuic/server.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/Corvane/transport/jls/rate_limit.h"
#include "core/Corvane/transport/shadowquic/jls.h"
#include "core/Corvane/transport/shadowquic/server.h"
#include "core/Corvane/transport/shadowquic/version_profile.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/runtime/task.h"
#include "core/wire/quic/endpoint.h"

namespace kestrune::listener {
namespace {

// A certificate of no name: the JLS proof, not the certificate, tells a client its server.
Result<tls::ServerConfig> ServerTls(const ShadowQuicOption& option) {
  const ca::RandomKeyPair pair = ca::NewRandomTLSKeyPair("p256");
  const tls::KeyPair key_pair = TRY(tls::KeyPair::FromPem(pair.certificate, pair.private_key),
                                    "shadowquic: parse TLS certificate");
  tls::ServerConfig tls{.certificate = [key_pair]() -> Result<tls::KeyPair> { return key_pair; },
                        .alpn = option.alpn.empty() ? std::vector<std::string>{"h3"} : option.alpn,
                        .min_version = tls::kVersionTls13,
                        .now = &ntp::Now};
  std::vector<shadowquic::JlsUser> users;
  for (const JLSUser& user : option.users.value_or(std::vector<JLSUser>())) {
    users.push_back({user.username, user.password});
  }
  return shadowquic::WithServerJls(std::move(tls), std::move(users));
}

// The upstream's datagrams go through the dispatcher, as the engine's own.
shadowquic::UpstreamDialer UpstreamDialer(Tunnel* tunnel, std::string proxy) {
  return
      [tunnel, proxy = std::move(proxy)](
          const Context&, std::string_view address) -> Result<std::pair<PacketStreamPtr, NetAddr>> {
        inner::Datagrams datagrams = TRY(inner::HandleUdp(tunnel, "udp", address, proxy));
        return std::pair{std::move(datagrams.conn), std::move(datagrams.destination)};
      };
}

Result<quic::Config> QuicConfig(const ShadowQuicOption& option, const Site& site) {
  const ShadowQuicJLSUpstream& upstream = option.jls_upstream;
  const shadowquic::UpstreamDialer dial = UpstreamDialer(site.tunnel, upstream.proxy);
  const shadowquic::VersionProfile profile = TRY(shadowquic::ResolveQUICVersionProfile(
      option.quic_versions, upstream.addr, upstream.quic_version_probe, dial,
      [](const std::string& warning) { log::Warnln("{}", warning); }));
  // The upstream is asked once, before the first client, what a stranger would hear from it.
  const shadowquic::VersionLists lists = profile.lazy ? (*profile.lazy)() : profile.lists;

  quic::Config quic;
  quic.versions = lists.versions;
  quic.negotiation_versions = lists.negotiation;
  quic.max_idle_timeout =
      std::chrono::milliseconds(option.max_idle_time > 0 ? option.max_idle_time : 30000);
  quic.max_incoming_streams = quic.max_incoming_uni_streams = 4'294'967'295;
  TRY(tuic::SetReceiveWindows(quic, option.recv_window_conn, option.recv_window));
  quic.datagrams = true;
  quic.max_datagram_frame_size = static_cast<uint64_t>(
      option.max_datagram_frame_size > 0 ? option.max_datagram_frame_size : 1400);
  quic.allow_0rtt = option.zero_rtt;
  quic.mtu_discovery = !option.disable_mtu_discovery;
  std::vector<std::string> secrets;
  for (const JLSUser& user : option.users.value_or(std::vector<JLSUser>())) {
    secrets.push_back(user.password);
  }
  quic.static_key = quic::StaticKeyFrom(secrets);
  quic.hand_over = [dial, address = upstream.addr,
                    rate = upstream.rate_limit](const Context& ctx) -> Result<quic::Upstream> {
    auto [packets, destination] = TRY(dial(ctx, address));
    return quic::Upstream{jls::NewRateLimitedPackets(std::move(packets), rate),
                          std::move(destination)};
  };
  return quic;
}

Result<MultiAddrListenerPtr> Open(const ShadowQuicOption& option, const Site& site) {
  if (Trim(option.jls_upstream.addr).empty()) {
    return Fail("shadowquic: jls-upstream.addr is required");
  }
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kShadowQuic, site.additions,
                                        option.mux_option);
  shadowquic::ServerOption server_option{
      .handlers = BridgeHandlers(handler),
      .tls = TRY(ServerTls(option)),
      .quic = TRY(QuicConfig(option, site)),
      .bandwidth = {.congestion_controller = option.congestion_controller,
                    .send_bps = StringToBps(option.up),
                    .receive_bps = StringToBps(option.down),
                    .cwnd = option.cwnd == 0 ? 32 : option.cwnd,
                    .bbr_profile = option.bbr_profile},
      .ignore_client_bandwidth = option.ignore_client_bandwidth};

  const auto closed = std::make_shared<std::atomic<bool>>(false);
  return Server::Open(
      [&](Server& server) -> Status {
        server.OnClose([closed] { *closed = true; });
        for (const std::string_view address : site.Addresses()) {
          if (Trim(address).empty()) continue;
          PacketStreamPtr socket = TRY(server.OpenPackets(
              site.listen_config, Trim(address), /*reuse_address=*/false, /*answering=*/true));
          const std::shared_ptr<shadowquic::Server> served =
              TRY(shadowquic::Server::New(server_option, std::move(socket)));
          server.OnClose([served] { served->Close(); });
          Spawn(
              [served, closed] {
                const Status ended = served->Serve();
                if (!ended && !*closed) log::Warnln("ShadowQuic server closed: {}", ended.error());
              },
              Placement::kNextLoop);
        }
        return {};
      },
      Encode(option).ToString());
}

}  // namespace

void ShadowQuicJLSUpstream::Describe(FieldTable<ShadowQuicJLSUpstream>& field) {
  field("addr", &ShadowQuicJLSUpstream::addr, kRequired);
  field("sni", &ShadowQuicJLSUpstream::sni, kOmitEmpty);
  field("proxy", &ShadowQuicJLSUpstream::proxy, kOmitEmpty);
  field("rate-limit", &ShadowQuicJLSUpstream::rate_limit, kOmitEmpty);
  field("quic-version-probe", &ShadowQuicJLSUpstream::quic_version_probe, kOmitEmpty);
}

void ShadowQuicOption::Describe(FieldTable<ShadowQuicOption>& field) {
  field.Base<BaseOption>();
  field("users", &ShadowQuicOption::users, kOmitEmpty | kSecret);
  field("jls-upstream", &ShadowQuicOption::jls_upstream, kRequired);
  field("alpn", &ShadowQuicOption::alpn, kOmitEmpty);
  field("quic-versions", &ShadowQuicOption::quic_versions, kOmitEmpty);
  field("zero-rtt", &ShadowQuicOption::zero_rtt, kOmitEmpty);
  field("congestion-controller", &ShadowQuicOption::congestion_controller, kOmitEmpty);
  field("up", &ShadowQuicOption::up, kOmitEmpty);
  field("down", &ShadowQuicOption::down, kOmitEmpty);
  field("ignore-client-bandwidth", &ShadowQuicOption::ignore_client_bandwidth, kOmitEmpty);
  field("max-idle-time", &ShadowQuicOption::max_idle_time, kOmitEmpty);
  field("max-datagram-frame-size", &ShadowQuicOption::max_datagram_frame_size, kOmitEmpty);
  field("recv-window-conn", &ShadowQuicOption::recv_window_conn, kOmitEmpty);
  field("recv-window", &ShadowQuicOption::recv_window, kOmitEmpty);
  field("disable-mtu-discovery", &ShadowQuicOption::disable_mtu_discovery, kOmitEmpty);
  field("cwnd", &ShadowQuicOption::cwnd, kOmitEmpty);
  field("bbr-profile", &ShadowQuicOption::bbr_profile, kOmitEmpty);
  field("mux-option", &ShadowQuicOption::mux_option);
}

Result<InboundListenerPtr> NewShadowQuic(const ShadowQuicOption& option) {
  return NewInbound("ShadowQuic", option,
                    [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
