// The messages inside the record layer: "kip", a type, a 2-byte length and the payload. They carry
// the two hellos and then the client's request. Also the keys: the seed that a key gives, the keys
// of the hellos, which depend on it alone, and those of the session, which add an X25519 exchange.
#pragma once

#include <optional>

#include "core/runtime/stream.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::sudoku {

inline constexpr ErrorCode kErrKip{"kip protocol error"};

enum class KipType : uint8_t {
  kClientHello = 0x01,
  kServerHello = 0x02,
  kOpenTcp = 0x10,
  kStartMux = 0x11,
  kStartUoT = 0x12,
  kKeepAlive = 0x14,  // ignored before the request
};

// The client announces these and the server echoes them; no bit changes anything yet.
inline constexpr uint32_t kFeatures = 0x17;

struct KipMessage {
  uint8_t type = 0;
  Bytes payload;
};

Status WriteKipMessage(Stream& conn, KipType type, ByteView payload);
Result<KipMessage> ReadKipMessage(Stream& conn);

struct ClientHello {
  uint64_t timestamp = 0;  // seconds since 1970
  std::array<uint8_t, 8> user_hash{};
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> client_pub{};
  uint32_t features = 0;
  std::optional<uint32_t> table_hint;

  Bytes Encode() const;
  static Result<ClientHello> Decode(ByteView payload);
};

struct ServerHello {
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> server_pub{};
  uint32_t selected_features = 0;

  Bytes Encode() const;
  static Result<ServerHello> Decode(ByteView payload);
};

std::array<uint8_t, 8> UserHashFromKey(std::string_view key);
// What the tables and the keys are made from. A private scalar on the client and its public point
// on the server give the same seed; both ends use this one function.
std::string AeadSeed(std::string_view key);

struct DirectionalBases {
  crypto::Secret client_to_server;
  crypto::Secret server_to_client;
};
DirectionalBases DerivePskBases(std::string_view seed);
DirectionalBases DeriveSessionBases(std::string_view seed, ByteView shared_secret, ByteView nonce);

uint64_t UnixSeconds();

}  // namespace kestrune::sudoku
