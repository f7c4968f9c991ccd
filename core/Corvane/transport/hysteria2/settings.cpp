#include "core/Corvane/transport/hysteria2/settings.h"

#include "core/wire/quic/varint.h"

namespace kestrune::hysteria2 {

Result<hysteria::ObfuscatorPtr> NewObfuscator(std::string_view type, std::string_view password) {
  if (type.empty()) return nullptr;
  if (password.empty()) return Fail("missing obfs password");
  if (type == "salamander") {
    if (password.size() < hysteria::SalamanderObfuscator::kMinKey) {
      return Fail("PSK must be at least 4 bytes");
    }
    return std::make_shared<hysteria::SalamanderObfuscator>(ToBytes(password));
  }
  if (type == "gecko") return Fail("obfs gecko is not supported");
  return Fail("unknown obfs type: {}", type);
}

quic::Config NewQuicConfig(const Windows& windows) {
  quic::Config config;
  config.datagrams = true;
  config.keep_alive_period = std::chrono::seconds(10);
  config.max_idle_timeout = std::chrono::seconds(30);
  auto pick = [](uint64_t given, uint64_t fallback) { return given != 0 ? given : fallback; };
  config.initial_stream_window = pick(windows.initial_stream, 8 << 20);
  config.max_stream_window = pick(windows.max_stream, 8 << 20);
  config.initial_connection_window = pick(windows.initial_connection, 20 << 20);
  config.max_connection_window = pick(windows.max_connection, 20 << 20);
  return config;
}

Result<quic::Config> TransportOption::QuicConfig() const {
  TRY(quic::CheckVarintSetting("initial-stream-receive-window", initial_stream_receive_window));
  TRY(quic::CheckVarintSetting("max-stream-receive-window", max_stream_receive_window));
  TRY(quic::CheckVarintSetting("initial-connection-receive-window",
                               initial_connection_receive_window));
  TRY(quic::CheckVarintSetting("max-connection-receive-window", max_connection_receive_window));
  return NewQuicConfig({initial_stream_receive_window, max_stream_receive_window,
                        initial_connection_receive_window, max_connection_receive_window});
}

void TransportOption::Describe(FieldTable<TransportOption>& field) {
  field("obfs", &TransportOption::obfs, kOmitEmpty);
  field("obfs-password", &TransportOption::obfs_password, kOmitEmpty | kSecret);
  field("obfs-min-packet-size", &TransportOption::obfs_min_packet_size, kOmitEmpty);
  field("obfs-max-packet-size", &TransportOption::obfs_max_packet_size, kOmitEmpty);
  field("cwnd", &TransportOption::cwnd, kOmitEmpty);
  field("bbr-profile", &TransportOption::bbr_profile, kOmitEmpty);
  field("udp-mtu", &TransportOption::udp_mtu, kOmitEmpty);
  field("initial-stream-receive-window", &TransportOption::initial_stream_receive_window,
        kOmitEmpty);
  field("max-stream-receive-window", &TransportOption::max_stream_receive_window, kOmitEmpty);
  field("initial-connection-receive-window", &TransportOption::initial_connection_receive_window,
        kOmitEmpty);
  field("max-connection-receive-window", &TransportOption::max_connection_receive_window,
        kOmitEmpty);
}

}  // namespace kestrune::hysteria2
