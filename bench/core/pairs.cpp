#include "bench/core/pairs.h"

#include "base/text.h"

namespace kestrune::bench {

Peer::Peer(std::vector<std::string> arguments, std::string_view settings) {
  const auto fill = [&](std::string_view text) {
    return ReplaceAll(text, "{port}", std::to_string(port_));
  };
  const std::string file = files_.Write("settings", fill(settings));
  for (std::string& argument : arguments) argument = ReplaceAll(fill(argument), "{settings}", file);
  process_.emplace(arguments);
  if (!test::WaitForPort(port_)) throw std::runtime_error(arguments[0] + ": " + process_->Errors());
}

Route Through(const test::RunningCore& core, const Origin& origin, const char* host) {
  return ThroughHttpProxy(core.port(), host, origin.port());
}

OurPair::OurPair(const std::string& listener, const std::string& proxy) {
  const uint16_t port = test::FreePort();
  server = std::make_unique<test::RunningCore>(
      fmt::format("{}listeners: [{{name: in, listen: 127.0.0.1, port: {}, {}}}]", kCoreDefaults,
                  port, listener));
  client = ClientOf(port, proxy);
}

std::unique_ptr<test::RunningCore> ClientOf(uint16_t port, const std::string& proxy) {
  return std::make_unique<test::RunningCore>(
      fmt::format("log-level: info\nrules: ['MATCH,out']\n"
                  "proxies: [{{name: out, server: 127.0.0.1, port: {}, {}}}]",
                  port, proxy));
}

std::string ServerKeys(const std::string& certificate, const std::string& private_key) {
  return fmt::format("certificate: {}, private-key: {}", Quote(certificate), Quote(private_key));
}

OurPair OurTrojanPair(const std::string& keys) {
  return OurPair("type: trojan, users: [{username: u, password: secret}], " + keys,
                 "type: trojan, password: secret, skip-cert-verify: true");
}

}  // namespace kestrune::bench
