// The device's configuration text: lines of a key, "=" and a value, keys in hexadecimal, each
// "public_key" line opening the settings of one peer. A peer marked "update_only" changes only
// what its lines name.
//
//   private_key=<64 hex digits>
//   public_key=<64 hex digits>
//   endpoint=192.0.2.1:51820
//   allowed_ip=0.0.0.0/0
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "core/wire/wireguard/noise.h"

namespace kestrune::wireguard {

struct PeerConfig {
  Key public_key{};
  bool update_only = false;
  bool remove = false;
  std::optional<Key> preshared;
  std::optional<AddrPort> endpoint;
  std::optional<Duration> keepalive;  // zero turns it off
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;
};

struct DeviceConfig {
  std::optional<Key> private_key;
  std::optional<uint16_t> listen_port;
  bool replace_peers = false;
  // The keys of the obfuscated variant, as written, in order.
  std::vector<std::pair<std::string, std::string>> variant;
  std::vector<PeerConfig> peers;
};

// A decimal number up to `max`, or "invalid <key>: <text>".
Result<uint64_t> ParseNumber(std::string_view key, std::string_view text, uint64_t max);

// Fails on the first line that it can't take, naming it.
Result<DeviceConfig> ParseConfig(std::string_view text);

}  // namespace kestrune::wireguard
