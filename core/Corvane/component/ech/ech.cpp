#include "core/Corvane/component/ech/ech.h"

#include "core/Corvane/component/ca/pem_source.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/tls/ech.h"
#include "core/wire/tls/pem.h"

namespace kestrune::ech {
namespace {

using Keys = std::vector<tls::EchKey>;

// An "ECH KEYS" block: each key and then its ECHConfig, both behind a two-byte length.
Status AddKeyList(ByteView block, Keys& keys) {
  for (ByteReader reader(block); !reader.empty();) {
    const ByteView key = TRY(reader.Prefixed(2));
    const ByteView config = TRY(reader.Prefixed(2));
    keys.push_back({ToBytes(config), crypto::ToSecret(key)});
  }
  return {};
}

// The form that OpenSSL's tools write: an X25519 "PRIVATE KEY" and then an "ECHCONFIG" list.
Status AddConfigList(ByteView list, ByteView pkcs8, Keys& keys) {
  if (pkcs8.size() < crypto::kCurve25519KeySize) return Fail("ECH configuration without a key");
  std::vector<tls::EchConfig> configs = TRY(tls::EchConfig::ParseList(list));
  for (tls::EchConfig& config : configs) {
    keys.push_back(
        {std::move(config.encoded), crypto::ToSecret(pkcs8.last(crypto::kCurve25519KeySize))});
  }
  return {};
}

Result<Keys> ParseKeys(const std::vector<std::string>& texts) {
  Keys keys;
  crypto::Secret pkcs8;
  for (const tls::PemBlock& block : tls::ParsePem(texts[0])) {
    if (block.label == "ECH KEYS") TRY(AddKeyList(block.content, keys));
    if (block.label == "PRIVATE KEY") pkcs8 = block.content;
    if (block.label == "ECHCONFIG") TRY(AddConfigList(block.content, pkcs8, keys));
  }
  if (keys.empty()) return Fail("invalid ECH keys pem");
  for (const tls::EchKey& key : keys) {
    const tls::EchConfig config = TRY(tls::EchConfig::Parse(key.config));
    if (key.private_key.size() != crypto::kCurve25519KeySize ||
        ToBytes(crypto::X25519PublicKey(key.private_key)) != config.public_key) {
      return Fail("ECH key does not match its configuration");
    }
  }
  return keys;
}

}  // namespace

Status Config::ClientHandle(const Context& ctx, tls::ClientConfig& config) const {
  if (!get_config_list) return {};
  config.ech_config_list =
      TRY(get_config_list(ctx, config.server_name), "resolve ECH config error");
  // An empty list would switch ECH off, and send the name in the clear.
  if (config.ech_config_list.empty()) return Fail("resolve ECH config error: no ECH config found");
  config.min_version = config.max_version = tls::kVersionTls13;
  return {};
}

Status LoadECHKey(const std::string& key, tls::ServerConfig& config) {
  if (!key.empty()) config.ech_keys = TRY(ca::LoadAndFollow("ECH keys", {key}, ParseKeys));
  return {};
}

}  // namespace kestrune::ech
