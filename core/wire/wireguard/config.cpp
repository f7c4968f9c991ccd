#include "core/wire/wireguard/config.h"

#include <charconv>

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::wireguard {
namespace {

constexpr std::string_view kVariantKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3",   "s4",
                                             "h1", "h2",   "h3",   "h4", "i1", "i2",   "i3",
                                             "i4", "i5",   "j1",   "j2", "j3", "itime"};

Result<Key> HexKey(std::string_view key, std::string_view value) {
  const Result<Bytes> bytes = HexDecode(value);
  if (!bytes || bytes->size() != 32) return Fail("invalid {}: a key is 64 hexadecimal digits", key);
  Key out;
  CopyBytes(out, *bytes);
  return out;
}

}  // namespace

Result<uint64_t> ParseNumber(std::string_view key, std::string_view value, uint64_t max) {
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || number > max) {
    return Fail("invalid {}: {}", key, value);
  }
  return number;
}

namespace {

Result<bool> Flag(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return Fail("invalid {}: {}", key, value);
}

}  // namespace

Result<DeviceConfig> ParseConfig(std::string_view text) {
  DeviceConfig config;
  PeerConfig* peer = nullptr;
  for (const std::string_view raw : Split(text, "\n")) {
    const std::string_view line = TrimSuffix(raw, "\r");
    if (line.empty()) continue;
    const CutText parts = Cut(line, "=");
    if (!parts.found) return Fail("invalid configuration line {}", Quote(line));
    const std::string_view key = parts.before;
    const std::string_view value = parts.after;
    if (key == "public_key") {
      config.peers.push_back({.public_key = TRY(HexKey(key, value))});
      peer = &config.peers.back();
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        config.private_key = TRY(HexKey(key, value));
      } else if (key == "listen_port") {
        config.listen_port = uint16_t(TRY(ParseNumber(key, value, 65535)));
      } else if (key == "replace_peers") {
        config.replace_peers = TRY(Flag(key, value));
      } else if (key == "fwmark") {
        TRY(ParseNumber(key, value, UINT32_MAX));  // marks belong to the socket's opener
      } else if (std::find(std::begin(kVariantKeys), std::end(kVariantKeys), key) !=
                 std::end(kVariantKeys)) {
        config.variant.emplace_back(key, value);
      } else {
        return Fail("unknown device key {}", Quote(key));
      }
      continue;
    }
    if (key == "update_only") {
      peer->update_only = TRY(Flag(key, value));
    } else if (key == "remove") {
      peer->remove = TRY(Flag(key, value));
    } else if (key == "preshared_key") {
      peer->preshared = TRY(HexKey(key, value));
    } else if (key == "endpoint") {
      peer->endpoint = TRY(AddrPort::Parse(value), "invalid endpoint");
    } else if (key == "persistent_keepalive_interval") {
      peer->keepalive = std::chrono::seconds(TRY(ParseNumber(key, value, 65535)));
    } else if (key == "replace_allowed_ips") {
      peer->replace_allowed_ips = TRY(Flag(key, value));
    } else if (key == "allowed_ip") {
      peer->allowed_ips.push_back(TRY(IpPrefix::Parse(value), "invalid allowed_ip").Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return Fail("unsupported protocol_version {}", value);
    } else {
      return Fail("unknown peer key {}", Quote(key));
    }
  }
  return config;
}

}  // namespace kestrune::wireguard
