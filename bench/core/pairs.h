// What the cases share to set up the two ends that they measure: outside programs on ports of
// their own, and pairs of our cores.
#pragma once

#include <memory>
#include <optional>

#include "bench/core/load.h"
#include "tests/support/core/core_process.h"
#include "tests/support/servers.h"

namespace kestrune::bench {

inline constexpr std::string_view kCoreDefaults = "log-level: info\nrules: ['MATCH,DIRECT']\n";

// An outside program that listens on a port of its own.
class Peer {
 public:
  // "{port}" in the arguments and in the settings stands for it, and "{settings}" for their file.
  explicit Peer(std::vector<std::string> arguments, std::string_view settings = "");

  uint16_t port() const { return port_; }

 private:
  const uint16_t port_ = test::FreePort();
  const test::TempDir files_;
  std::optional<test::Process> process_;
};

// To the origin through the mixed port of a core.
Route Through(const test::RunningCore& core, const Origin& origin, const char* host = "127.0.0.1");

// A server core with the listener, and a client core whose only proxy is that server.
struct OurPair {
  OurPair(const std::string& listener, const std::string& proxy);

  std::unique_ptr<test::RunningCore> server;
  std::unique_ptr<test::RunningCore> client;
};

// A client core whose only proxy is the server at `port` on loopback.
std::unique_ptr<test::RunningCore> ClientOf(uint16_t port, const std::string& proxy);

// The certificate and key of a listener, as its options write them.
std::string ServerKeys(const std::string& certificate, const std::string& private_key);

// The yardstick of what no outside program here speaks: our Trojan pair, over TLS with `keys`.
inline constexpr char kOurTrojan[] = "our Trojan pair";
OurPair OurTrojanPair(const std::string& keys);

}  // namespace kestrune::bench
