#include "core/Corvane/transport/hysteria2/settings.h"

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

}  // namespace kestrune::hysteria2
