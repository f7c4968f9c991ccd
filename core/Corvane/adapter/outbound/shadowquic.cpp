/*
 * Carries streams and UDP associations to a ShadowQUIC server through one client object, which
 * calls back into the adapter whenever it needs a QUIC connection. The factory turns options into
 * TLS and QUIC settings, fills in defaults and clamps limits, and the adapter keeps these
 * unchanged for later dials. With zero-RTT on, a session cache is shared between the QUIC settings
 * and the adapter, so that a dial can empty it. No connection is opened while the adapter is
 * built.
 */
#include "core/Corvane/adapter/outbound/shadowquic.h"

#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/Corvane/transport/shadowquic/client.h"
#include "core/Corvane/transport/shadowquic/dial.h"
#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/wire/tls/session_cache.h"

namespace kestrune::outbound {
namespace {

// Holds one server's tickets, and drops them all when a stranger answered in its place.
class TicketCache final : public tls::SessionCache {
 public:
  std::optional<Bytes> Take(const std::string& key) override { return Inner()->Take(key); }
  void Put(const std::string& key, Bytes state) override { Inner()->Put(key, std::move(state)); }
  void Forget() {
    // Only the swap needs the lock. A Take or Put that already holds the old cache finishes on
    // that one, so a ticket it stores late is not seen in the new cache.
    const std::lock_guard lock(mutex_);
    inner_ = tls::NewSessionCache(1);
  }

 private:
  std::shared_ptr<tls::SessionCache> Inner() {
    // Hands out a counted reference, which keeps the cache alive after the lock is gone even if
    // Forget replaces it meanwhile.
    const std::lock_guard lock(mutex_);
    return inner_;
  }

  std::mutex mutex_;
  std::shared_ptr<tls::SessionCache> inner_ = tls::NewSessionCache(1);
};

class ShadowQuic final : public Base {
 public:
  ShadowQuic(const ShadowQuicOption& option, tls::ClientConfig tls, quic::Config quic)
      : Base(AdapterType::kShadowQuic, option),
        option_(option),
        tls_(std::move(tls)),
        quic_(std::move(quic)) {
    // Made in the body, when the members that Dial reads are ready. The callback holds a bare
    // `this`, so the client must not outlive the adapter.
    client_ = std::make_unique<shadowquic::Client>(shadowquic::ClientOption{
        .dial = [this](const Context& ctx) { return Dial(ctx); },
        .udp_over_stream = option.udp_over_stream,
        .bandwidth = {.congestion_controller = option.congestion_controller,
                      .send_bps = StringToBps(option.up),
                      .receive_bps = StringToBps(option.down),
                      .cwnd = option.cwnd,
                      .bbr_profile = option.bbr_profile}});
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    return NewConn(TRY(client_->DialContext(ctx, metadata)));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    // Comes before the client is asked, as it may fill in the destination address in the metadata.
    TRY(ResolveUDP(ctx, metadata));
    return NewPacketConn(TRY(client_->ListenPacket(ctx, metadata)));
  }

  void Close() override { (void)client_->Close(); }

 private:
  Result<quic::ConnectionPtr> Dial(const Context& ctx) const {
    const std::shared_ptr<tuic::PacketDialer> packets = tuic::PacketDialerOf(dialer());
    // The callback owns its own reference to the cache and does not go through `this`. The pointer
    // is null when zero-RTT is off, hence the test inside.
    tuic::QuicDial dial = TRY(shadowquic::DialQuic(ctx, Addr(), DialOptions(), *packets, tls_,
                                                   {option_.username, option_.password}, quic_,
                                                   option_.zero_rtt, [cache = tickets_] {
                                                     if (cache) cache->Forget();
                                                   }));
    return dial.connection;
  }

  const ShadowQuicOption option_;
  const tls::ClientConfig tls_;
  const quic::Config quic_;
  // Reads `quic_`, so it must stay declared after it. The cast gives null when no cache was
  // configured.
  const std::shared_ptr<TicketCache> tickets_ =
      std::dynamic_pointer_cast<TicketCache>(quic_.session_cache);
  // Declared last and so destroyed first, while the settings its dial callback uses still exist.
  std::unique_ptr<shadowquic::Client> client_;
};

}  // namespace

void ShadowQuicOption::Describe(FieldTable<ShadowQuicOption>& field) {
  field.Base<ServerOption>();
  field("username", &ShadowQuicOption::username);
  field("password", &ShadowQuicOption::password, kSecret);
  field("sni", &ShadowQuicOption::sni);
  field("alpn", &ShadowQuicOption::alpn);
  field("quic-versions", &ShadowQuicOption::quic_versions);
  field("udp-over-stream", &ShadowQuicOption::udp_over_stream);
  field("zero-rtt", &ShadowQuicOption::zero_rtt);
  field("keep-alive-interval", &ShadowQuicOption::keep_alive_interval);
  field("congestion-controller", &ShadowQuicOption::congestion_controller);
  field("up", &ShadowQuicOption::up);
  field("down", &ShadowQuicOption::down);
  field("cwnd", &ShadowQuicOption::cwnd);
  field("bbr-profile", &ShadowQuicOption::bbr_profile);
  field("recv-window-conn", &ShadowQuicOption::recv_window_conn);
  field("recv-window", &ShadowQuicOption::recv_window);
  field("disable-mtu-discovery", &ShadowQuicOption::disable_mtu_discovery);
  field("max-datagram-frame-size", &ShadowQuicOption::max_datagram_frame_size);
  field("max-open-streams", &ShadowQuicOption::max_open_streams);
}

Result<BasePtr> NewShadowQuic(ShadowQuicOption option) {
  // Without an SNI the server's own name is used. Only a missing ALPN list becomes "h3"; a list
  // given empty stays empty. QUIC requires TLS 1.3, hence the minimum.
  tls::ClientConfig tls = TRY(ca::GetTLSConfig(
      {.tls_config = {.server_name = option.sni.empty() ? option.server : option.sni,
                      .alpn = option.alpn.value_or(std::vector<std::string>{"h3"}),
                      .min_version = tls::kVersionTls13}}));
  tls.now = ntp::Now;
  // Zero stands for "not set" in these three. Negative values pass through here, and the two that
  // go into the QUIC settings are clamped further down.
  if (option.max_datagram_frame_size == 0) option.max_datagram_frame_size = 1400;
  if (option.max_open_streams == 0) option.max_open_streams = 1024;
  if (option.cwnd == 0) option.cwnd = 32;

  quic::Config quic;
  quic.versions = TRY(shadowquic::ParseQUICVersionProfile(option.quic_versions));
  TRY(tuic::SetReceiveWindows(quic, option.recv_window_conn, option.recv_window));
  // The clamp comes before the cast, or a negative limit would turn into a huge unsigned one: -3
  // becomes 1, while an unset 0 is already 1024 here. Both kinds of stream get the same limit.
  quic.max_incoming_streams = quic.max_incoming_uni_streams =
      static_cast<uint64_t>(std::max<int64_t>(option.max_open_streams, 1));
  quic.mtu_discovery = !option.disable_mtu_discovery;
  quic.datagrams = true;
  quic.max_datagram_frame_size =
      static_cast<uint64_t>(std::max<int64_t>(option.max_datagram_frame_size, 4));
  // Zero or less leaves the QUIC default alone.
  if (option.keep_alive_interval > 0) {
    quic.keep_alive_period = FromMilliseconds(option.keep_alive_interval);
  }
  if (option.zero_rtt) quic.session_cache = std::make_shared<TicketCache>();

  // Overrides whatever the configuration said, and must come before the constructor copies the
  // option.
  option.udp = true;
  return std::make_shared<ShadowQuic>(option, std::move(tls), std::move(quic));
}

}  // namespace kestrune::outbound
