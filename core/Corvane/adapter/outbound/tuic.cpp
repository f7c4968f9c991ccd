#include "core/Corvane/adapter/outbound/tuic.h"

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/Corvane/transport/tuic/pool_client.h"
#include "core/Corvane/transport/uot/uot.h"
#include "core/wire/tls/session_cache.h"

namespace kestrune::outbound {
namespace {

constexpr int64_t kMaxDatagramFrameSize = 1400;

class Tuic final : public Base {
 public:
  Tuic(const TuicOption& option, std::string address, tls::ClientConfig tls, ech::Config ech,
       quic::Config quic, tuic::PoolClient::Options client_options)
      : Base(AdapterType::kTuic, option),
        option_(option),
        address_(std::move(address)),
        tls_(std::move(tls)),
        ech_(std::move(ech)),
        quic_(std::move(quic)) {
    pool_ = std::make_shared<tuic::PoolClient>(
        std::move(client_options),
        [this](const Context& ctx) -> Result<quic::ConnectionPtr> { return Dial(ctx); });
  }
  ~Tuic() override { pool_->Close(); }

  bool SupportUOT() override { return option_.udp_over_stream; }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    return NewConn(TRY(pool_->DialContext(ctx, metadata)));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(CheckDialerLoop(ctx));
    TRY(ResolveUDP(ctx, metadata));
    if (!option_.udp_over_stream) return NewPacketConn(TRY(pool_->ListenPacket(ctx, metadata)));
    Metadata marker = metadata;
    const NetAddr destination = uot::RequestDestination(option_.udp_over_stream_version);
    marker.host = destination.name();
    marker.dst_ip = {};
    marker.dst_port = destination.port();
    StreamPtr stream = TRY(pool_->DialContext(ctx, marker));
    if (option_.udp_over_stream_version == 1) {
      return NewPacketConn(uot::NewLegacyConn(std::move(stream)));
    }
    return NewPacketConn(TRY(uot::Dial(std::move(stream), metadata.AddrPort())));
  }

  void Close() override { pool_->Close(); }

 private:
  // One QUIC connection, with the configured controller on it.
  Result<quic::ConnectionPtr> Dial(const Context& ctx) const {
    tls::ClientConfig tls = tls_;
    TRY(ech_.ClientHandle(ctx, tls));
    const std::shared_ptr<tuic::PacketDialer> packets = tuic::PacketDialerOf(dialer());
    tuic::QuicDial dial =
        TRY(tuic::DialQuic(ctx, address_, DialOptions(), *packets, tls, quic_, option_.reduce_rtt));
    tuic::SetCongestionController(*dial.connection, option_.congestion_controller, option_.cwnd,
                                  option_.bbr_profile);
    return dial.connection;
  }

  const TuicOption option_;
  const std::string address_;
  const tls::ClientConfig tls_;
  const ech::Config ech_;
  const quic::Config quic_;
  std::shared_ptr<tuic::PoolClient> pool_;
};

}  // namespace

void TuicOption::Describe(FieldTable<TuicOption>& field) {
  field.Base<ServerOption>();
  field("token", &TuicOption::token, kSecret);
  field("uuid", &TuicOption::uuid, kSecret);
  field("password", &TuicOption::password, kSecret);
  field("ip", &TuicOption::ip);
  field("heartbeat-interval", &TuicOption::heartbeat_interval);
  field("alpn", &TuicOption::alpn);
  field("reduce-rtt", &TuicOption::reduce_rtt);
  field("request-timeout", &TuicOption::request_timeout);
  field("udp-relay-mode", &TuicOption::udp_relay_mode);
  field("congestion-controller", &TuicOption::congestion_controller);
  field("disable-sni", &TuicOption::disable_sni);
  field("max-udp-relay-packet-size", &TuicOption::max_udp_relay_packet_size);
  field("fast-open", &TuicOption::fast_open);
  field("max-open-streams", &TuicOption::max_open_streams);
  field("cwnd", &TuicOption::cwnd);
  field("bbr-profile", &TuicOption::bbr_profile);
  field.Embed(&TuicOption::certificates);
  field("recv-window-conn", &TuicOption::recv_window_conn);
  field("recv-window", &TuicOption::recv_window);
  field("disable-mtu-discovery", &TuicOption::disable_mtu_discovery);
  field("max-datagram-frame-size", &TuicOption::max_datagram_frame_size);
  field("sni", &TuicOption::sni);
  field("ech-opts", &TuicOption::ech_opts);
  field("udp-over-stream", &TuicOption::udp_over_stream);
  field("udp-over-stream-version", &TuicOption::udp_over_stream_version);
}

Result<BasePtr> NewTuic(TuicOption option) {
  std::string address = JoinHostPort(option.server, option.port);
  const bool v4 = !option.token.empty();
  const std::string& server_name = option.sni.empty() ? option.server : option.sni;

  carrier::TLSConfig tls_options = option.certificates.ToTLSConfig(server_name);
  tls_options.next_protos = option.alpn.value_or(std::vector<std::string>{"h3"});
  tls::ClientConfig tls = TRY(tls_options.ToStdConfig());
  tls.min_version = tls::kVersionTls13;
  if (option.disable_sni) {
    // No name in the hello, yet the certificate is checked as the settings say, for that name.
    if (tls.verify) {
      tls.verify = [check = std::move(tls.verify), name = server_name](
                       const tls::Chain& chain, std::string_view) { return check(chain, name); };
    } else if (!tls.insecure_skip_verify) {
      tls.verify = ca::NewNameCertVerifier(tls.roots, server_name, tls.now);
    }
    tls.server_name.clear();
  }

  if (option.request_timeout == 0) option.request_timeout = 8000;
  if (option.heartbeat_interval < 1) option.heartbeat_interval = 10000;
  const auto relay_mode =
      option.udp_relay_mode == "quic" ? tuic::UdpRelayMode::kQuic : tuic::UdpRelayMode::kNative;
  if (option.max_udp_relay_packet_size == 0) option.max_udp_relay_packet_size = 1252;
  if (option.max_open_streams == 0) option.max_open_streams = 100;
  // More than a connection could ever open is as good as no limit.
  option.max_open_streams = std::clamp<int64_t>(option.max_open_streams, 1, int64_t{1} << 40);
  if (option.cwnd == 0) option.cwnd = 32;

  const auto overhead =
      static_cast<int64_t>(v4 ? tuic::v4::kPacketOverhead : tuic::v5::kPacketOverhead);
  if (option.max_udp_relay_packet_size < 0) {
    return Fail("tuic {} max-udp-relay-packet-size must not be negative: {}", address,
                option.max_udp_relay_packet_size);
  }
  if (option.max_datagram_frame_size == 0) {
    option.max_datagram_frame_size =
        overhead + std::min(option.max_udp_relay_packet_size, kMaxDatagramFrameSize);
  }
  option.max_datagram_frame_size = std::min(option.max_datagram_frame_size, kMaxDatagramFrameSize);
  if (option.max_datagram_frame_size <= overhead) {
    return Fail("tuic {} max-datagram-frame-size must exceed the packet header of {} bytes: {}",
                address, overhead, option.max_datagram_frame_size);
  }
  option.max_udp_relay_packet_size = option.max_datagram_frame_size - overhead;

  quic::Config quic;
  TRY(tuic::SetReceiveWindows(quic, option.recv_window_conn, option.recv_window));
  const int64_t streams = option.max_open_streams + (option.max_open_streams + 9) / 10;
  quic.max_incoming_streams = quic.max_incoming_uni_streams =
      static_cast<uint64_t>(std::max<int64_t>(streams, 1));
  quic.keep_alive_period = FromMilliseconds(option.heartbeat_interval);
  quic.mtu_discovery = !option.disable_mtu_discovery;
  quic.datagrams = true;
  quic.max_datagram_frame_size = static_cast<uint64_t>(option.max_datagram_frame_size);
  // The pool's later connections resume with the tickets of earlier ones, and send at once.
  if (option.reduce_rtt) quic.session_cache = tls::NewSessionCache();

  if (!option.ip.empty()) address = JoinHostPort(option.ip, option.port);
  ech::Config ech = TRY(option.ech_opts.Parse());

  if (option.udp_over_stream_version == 0) option.udp_over_stream_version = 1;
  if (option.udp_over_stream_version != 1 && option.udp_over_stream_version != 2) {
    return Fail("tuic {} unknown udp over stream protocol version: {}", address,
                option.udp_over_stream_version);
  }

  option.udp = true;
  option.tfo = option.fast_open;
  // The pool opens another connection rather than let one reach the limit.
  int64_t limit = option.max_open_streams == 100 ? 90 : option.max_open_streams;
  limit = std::max<int64_t>(limit, 1);

  tuic::PoolClient::Options client_options;
  if (v4) {
    client_options = tuic::v4::ClientOption{
        .token = tuic::v4::GenTKN(option.token),
        .udp_relay_mode = relay_mode,
        .request_timeout = FromMilliseconds(option.request_timeout),
        .max_udp_relay_packet_size = static_cast<size_t>(option.max_udp_relay_packet_size),
        .fast_open = option.fast_open,
        .max_open_streams = limit};
  } else {
    client_options = tuic::v5::ClientOption{
        .uuid = UUID::Parse(option.uuid).value_or(UUID()),
        .password = option.password,
        .udp_relay_mode = relay_mode,
        .max_udp_relay_packet_size = std::min(static_cast<size_t>(option.max_udp_relay_packet_size),
                                              tuic::v5::kMaxFragmentPayload),
        .max_open_streams = limit};
  }
  return std::make_shared<Tuic>(option, std::move(address), std::move(tls), std::move(ech),
                                std::move(quic), std::move(client_options));
}

}  // namespace kestrune::outbound
