#include "core/Corvane/transport/kcptun/config.h"

#include <openssl/evp.h>

#include "core/Corvane/log/log.h"
#include "core/runtime/socket.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/snappy/framed_stream.h"
#include "platform/socket.h"

namespace kestrune::kcptun {
namespace {

constexpr std::string_view kSalt = "kcp-go";
constexpr int kIterations = 4096;

struct Preset {
  std::string_view mode;
  int nodelay, interval, resend, nc;
};
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
};

struct CipherName {
  std::string_view name;
  kcp::CipherKind kind;
};
constexpr CipherName kCiphers[] = {
    {"aes-128", kcp::CipherKind::kAes128},
    {"aes-192", kcp::CipherKind::kAes192},
    {"aes-128-gcm", kcp::CipherKind::kAes128Gcm},
    {"tea", kcp::CipherKind::kTea},
    {"xtea", kcp::CipherKind::kXtea},
    {"cast5", kcp::CipherKind::kCast5},
    {"3des", kcp::CipherKind::kTripleDes},
    {"salsa20", kcp::CipherKind::kSalsa20},
    {"twofish", kcp::CipherKind::kTwofish},
    {"blowfish", kcp::CipherKind::kBlowfish},
    {"xor", kcp::CipherKind::kXor},
    {"none", kcp::CipherKind::kNone},
    {"null", kcp::CipherKind::kNull},
};

template <typename T>
void Default(T& value, T fallback) {
  if (value == T{}) value = fallback;
}

}  // namespace

void Config::Describe(FieldTable<Config>& field) {
  field("key", &Config::key, kSecret);
  field("crypt", &Config::crypt);
  field("mode", &Config::mode);
  field("conn", &Config::conn);
  field("autoexpire", &Config::autoexpire);
  field("scavengettl", &Config::scavengettl);
  field("mtu", &Config::mtu);
  field("ratelimit", &Config::ratelimit);
  field("sndwnd", &Config::sndwnd);
  field("rcvwnd", &Config::rcvwnd);
  field("datashard", &Config::datashard);
  field("parityshard", &Config::parityshard);
  field("dscp", &Config::dscp);
  field("nocomp", &Config::nocomp);
  field("acknodelay", &Config::acknodelay);
  field("nodelay", &Config::nodelay);
  field("interval", &Config::interval);
  field("resend", &Config::resend);
  field("nc", &Config::nc);
  field("sockbuf", &Config::sockbuf);
  field("smuxver", &Config::smuxver);
  field("smuxbuf", &Config::smuxbuf);
  field("framesize", &Config::framesize);
  field("streambuf", &Config::streambuf);
  field("keepalive", &Config::keepalive);
}

void Config::FillDefaults() {
  Default<std::string>(key, std::string(kDefaultKey));
  Default<std::string>(crypt, "aes");
  Default<std::string>(mode, "fast");
  Default(conn, 1);
  Default(scavengettl, 600);
  Default(mtu, 1350);
  Default(sndwnd, 128);
  Default(rcvwnd, 512);
  Default(datashard, 10);
  Default(parityshard, 3);
  Default(interval, 50);
  Default(sockbuf, 4194304);
  Default(smuxver, 1);
  Default(smuxbuf, 4194304);
  Default(framesize, 8192);
  Default(streambuf, 2097152);
  Default(keepalive, 10);
  for (const Preset& preset : kPresets) {
    if (preset.mode != mode) continue;
    nodelay = preset.nodelay;
    interval = preset.interval;
    resend = preset.resend;
    nc = preset.nc;
  }
  if (smuxver > 2) {
    log::Warnln("unsupported smux version: {}", smuxver);
    smuxver = 2;
  }
  if (autoexpire != 0 && scavengettl > autoexpire) {
    log::Warnln(
        "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use "
        "bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

std::array<uint8_t, 32> DeriveKey(std::string_view key) {
  std::array<uint8_t, 32> derived;
  crypto::Must(PKCS5_PBKDF2_HMAC_SHA1(
      key.data(), int(key.size()), reinterpret_cast<const uint8_t*>(kSalt.data()),
      int(kSalt.size()), kIterations, int(derived.size()), derived.data()));
  return derived;
}

std::shared_ptr<const kcp::PacketCipher> Config::NewBlock() {
  const std::array<uint8_t, 32> derived = DeriveKey(key);
  kcp::CipherKind kind = kcp::CipherKind::kAes;
  const auto found = std::find_if(std::begin(kCiphers), std::end(kCiphers),
                                  [&](const CipherName& cipher) { return cipher.name == crypt; });
  if (found != std::end(kCiphers)) {
    kind = found->kind;
  } else {
    crypt = "aes";
  }
  Result<kcp::PacketCipherPtr> cipher = kcp::NewPacketCipher(kind, derived);
  if (!cipher) cipher = kcp::NewPacketCipher(kcp::CipherKind::kAes, derived);
  return std::move(*cipher);
}

kcp::Tuning Config::Tuning() const {
  return {.nodelay = nodelay,
          .interval_ms = interval,
          .resend = resend,
          .no_congestion = nc == 1,
          .send_window = uint32_t(std::max(sndwnd, 0)),
          .receive_window = uint32_t(std::max(rcvwnd, 0)),
          .mtu = size_t(std::max(mtu, 0)),
          .ack_nodelay = acknodelay,
          .rate_limit = uint32_t(std::max(ratelimit, 0))};
}

mux::SmuxConfig Config::Smux() const {
  mux::SmuxConfig config{.version = smuxver,
                         .keep_alive_interval = std::chrono::seconds(keepalive),
                         .keep_alive_timeout = 30s,
                         .max_frame_size = size_t(std::max(framesize, 0)),
                         .receive_buffer = size_t(std::max(smuxbuf, 0)),
                         .stream_buffer = size_t(std::max(streambuf, 0))};
  if (config.keep_alive_interval >= 30s) config.keep_alive_timeout = 3 * config.keep_alive_interval;
  return config;
}

StreamPtr Compress(const Config& config, StreamPtr session) {
  if (config.nocomp) return session;
  return std::make_shared<snappy::FramedStream>(std::move(session));
}

void TuneSocket(const Config& config, PacketStream& socket) {
  auto* const system = FindUpstream<SocketPacketStream>(socket);
  if (system == nullptr) return;
  if (config.sockbuf > 0) platform::SetBufferSizes(system->handle(), config.sockbuf);
  if (config.dscp > 0) platform::SetTrafficClass(system->handle(), config.dscp);
}

}  // namespace kestrune::kcptun
