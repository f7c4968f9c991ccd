#include "core/Corvane/transport/tuic/common/quic.h"

#include <stdexcept>

#include "core/Corvane/transport/tuic/congestion/bbr_sender.h"
#include "core/Corvane/transport/tuic/congestion/cubic_sender.h"
#include "core/Corvane/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/wire/quic/congestion.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/varint.h"

namespace kestrune::tuic {

namespace {

class EnginePacketDialer final : public PacketDialer {
 public:
  explicit EnginePacketDialer(DialerPtr dialer) : dialer_(std::move(dialer)) {}
  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                       std::string_view address, const AddrPort& remote) override {
    return dialer_->ListenPacket(ctx, network, address, remote);
  }

 private:
  DialerPtr dialer_;
};

// A fresh QUIC connection on its way back through the engine dialer, which deals in streams. Only
// closing it makes sense; the stream operations are never called.
class QuicNetConn final : public Stream {
 public:
  QuicNetConn(quic::ConnectionPtr connection, PacketStreamPtr packets)
      : connection_(std::move(connection)), packets_(std::move(packets)) {}

  Result<size_t> Read(MutableBytes) override { Refuse("Read"); }
  Status Write(ByteView) override { Refuse("Write"); }
  void SetReadDeadline(TimePoint) override { Refuse("SetReadDeadline"); }
  void SetWriteDeadline(TimePoint) override { Refuse("SetWriteDeadline"); }
  // The loser of a race of attempts is closed: its connection and its socket end.
  void Close() override {
    connection_->CloseWithError(0, "");
    packets_->Close();
  }
  NetAddr LocalAddr() const override { return connection_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return connection_->RemoteAddr(); }

  QuicDial Take() { return {std::move(packets_), std::move(connection_)}; }

 private:
  [[noreturn]] static void Refuse(std::string_view operation) {
    throw std::logic_error(fmt::format("should not call {} on quicNetConn", operation));
  }

  quic::ConnectionPtr connection_;
  PacketStreamPtr packets_;
};

}  // namespace

std::shared_ptr<PacketDialer> PacketDialerOf(DialerPtr dialer) {
  return std::make_shared<EnginePacketDialer>(std::move(dialer));
}

Result<QuicDial> DialQuic(const Context& ctx, std::string_view address,
                          const dialer::Options& options, PacketDialer& packets,
                          const tls::ClientConfig& tls, const quic::Config& config, bool early) {
  return DialQuicWith(
      ctx, address, options, packets,
      [&](const Context& attempt_ctx, const PacketStreamPtr& socket, const AddrPort& remote) {
        return quic::Dial(attempt_ctx, socket, remote, tls, config, early);
      });
}

Result<QuicDial> DialQuicWith(const Context& ctx, std::string_view address,
                              const dialer::Options& options, PacketDialer& packets,
                              const QuicConnect& connect) {
  const NetAddr target = TRY(NetAddr::Parse(address));
  auto attempt = [&](const Context& attempt_ctx, std::string_view network,
                     const AddrPort& remote) -> Result<StreamPtr> {
    PacketStreamPtr socket = TRY(packets.ListenPacket(attempt_ctx, network, "", remote));
    auto connection = connect(attempt_ctx, socket, remote);
    if (!connection) {
      socket->Close();
      return Fail(connection.error());
    }
    return std::make_shared<QuicNetConn>(std::move(*connection), std::move(socket));
  };
  const DialerPtr engine =
      dialer::NewDialer({dialer::WithOptions(options), dialer::WithNetDialer(attempt)});
  const StreamPtr conn = TRY(engine->DialContext(ctx, "udp", target));
  auto* quic_conn = dynamic_cast<QuicNetConn*>(conn.get());
  if (quic_conn == nullptr) return Fail("quic: the dialer gave no QUIC connection");
  return quic_conn->Take();
}

Status SetReceiveWindows(quic::Config& config, int64_t stream, int64_t connection) {
  TRY(quic::CheckVarintSetting("recv-window-conn", uint64_t(std::max<int64_t>(stream, 0))));
  TRY(quic::CheckVarintSetting("recv-window", uint64_t(std::max<int64_t>(connection, 0))));
  const auto window = [](int64_t given, uint64_t initial, uint64_t most) {
    return given > 0 ? std::pair(static_cast<uint64_t>(given), static_cast<uint64_t>(given))
                     : std::pair(initial, most);
  };
  std::tie(config.initial_stream_window, config.max_stream_window) =
      window(stream, 1'572'864, 15'728'640);
  std::tie(config.initial_connection_window, config.max_connection_window) =
      window(connection, 6'710'886, 67'108'864);
  return {};
}

quic::CongestionControllerPtr NewCongestionController(std::string_view keyword, int window,
                                                      std::string_view bbr_profile,
                                                      int64_t packet_size) {
  // A window below zero would let nothing out at all: it is taken as none.
  const int64_t w = window <= 0 ? 32 : window;
  const int64_t p = packet_size;
  if (keyword == "cubic" || keyword == "new_reno") {
    return std::make_unique<congestion::CubicSender>(keyword == "new_reno", p, 32 * p, 20000 * p);
  }
  if (keyword == "bbr_corvane_v1") {
    return std::make_unique<congestion::BbrSender>(p, w * 1280, 10000 * 1280);
  }
  if (keyword == "bbr_corvane_v2" || keyword == "bbr") {
    return std::make_unique<congestion_v2::BbrSender>(p, w * p, 20000 * p, bbr_profile);
  }
  return nullptr;
}

void SetCongestionController(quic::Connection& connection, std::string_view keyword, int window,
                             std::string_view bbr_profile) {
  const auto packet_size = static_cast<int64_t>(connection.config().initial_packet_size);
  connection.SetCongestionController(
      NewCongestionController(keyword, window, bbr_profile, packet_size));
}

}  // namespace kestrune::tuic
