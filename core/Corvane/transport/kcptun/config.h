// The settings of a kcptun carrier, alike for its client and its server: KCP's timing and windows,
// error correction, the packet cipher, compression and the multiplexer on top.
#pragma once

#include <string>

#include "base/record.h"
#include "core/wire/kcp/session.h"
#include "core/wire/mux/smux.h"

namespace kestrune::kcptun {

// The key that an empty `key` stands for. Peers use the same one by default, so a pair that sets
// none still meets.
inline constexpr std::string_view kDefaultKey = "it's a secrect";

struct Config {
  std::string key;
  std::string crypt;
  std::string mode;
  int conn = 0;
  int autoexpire = 0;
  int scavengettl = 0;
  int mtu = 0;
  int ratelimit = 0;
  int sndwnd = 0;
  int rcvwnd = 0;
  int datashard = 0;
  int parityshard = 0;
  int dscp = 0;
  bool nocomp = false;
  bool acknodelay = false;
  int nodelay = 0;
  int interval = 0;
  int resend = 0;
  int nc = 0;
  int sockbuf = 0;
  int smuxver = 0;
  int smuxbuf = 0;
  int framesize = 0;
  int streambuf = 0;
  int keepalive = 0;

  static void Describe(FieldTable<Config>& field);

  // Gives every unset value its default, then applies the mode's timing. Warns, and never fails.
  void FillDefaults();
  // The packet cipher of `crypt` under `key`. A name that it doesn't know is "aes", and `crypt`
  // then says so.
  std::shared_ptr<const kcp::PacketCipher> NewBlock();

  kcp::Tuning Tuning() const;
  mux::SmuxConfig Smux() const;
};

// The 32 bytes that every packet cipher takes its key from.
std::array<uint8_t, 32> DeriveKey(std::string_view key);

// Wraps a KCP session as the multiplexer wants it: compressed unless `nocomp`.
StreamPtr Compress(const Config& config, StreamPtr session);

// The socket's buffers and traffic class, where it is a socket that has them.
void TuneSocket(const Config& config, PacketStream& socket);

}  // namespace kestrune::kcptun
