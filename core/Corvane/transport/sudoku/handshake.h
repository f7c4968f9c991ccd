// Both ends of the Sudoku handshake. A connection is, from the outside in: an optional disguise
// header, the grid codec, the record layer under keys of the key alone, and the two hellos; then
// the record layer is re-keyed from an X25519 exchange, and the client sends its request.
//
// A server that has begun to interpret a client's bytes and then refuses it gives back every byte
// the client sent, so that the connection can go on to a fallback service as if nothing had read
// it.
#pragma once

#include <map>
#include <mutex>
#include "core/Corvane/transport/sudoku/config.h"
#include "core/Corvane/transport/sudoku/kip.h"

#include "core/Corvane/transport/sudoku/obfs/httpmask/tunnel_wire.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/crypto/curve25519.h"

namespace kestrune::sudoku {

// A refusal after which the client's bytes are given back.
inline constexpr ErrorCode kErrSuspicious{"sudoku: suspicious handshake"};

// The record connection, re-keyed for the session: the request goes next. `now` is the time that
// the hello shows.
Result<StreamPtr> ClientHandshake(StreamPtr raw, const ProtocolConfig& config,
                                  uint64_t now = UnixSeconds());

struct Accepted {
  StreamPtr conn;
  std::string user_hash;  // 16 hexadecimal digits
};

// On a failure that Is(kErrSuspicious), `replay` holds every byte taken from `raw`, which then goes
// on where they end. Whatever the outcome, `raw` has no read deadline afterwards.
Result<Accepted> ServerHandshake(const StreamPtr& raw, const ProtocolConfig& config, Bytes& replay);

enum class SessionType { kStream, kUoT, kMux };
struct ServerSession {
  SessionType type = SessionType::kStream;
  std::string target;  // of kStream
};
Result<ServerSession> ReadServerSession(Stream& conn);

// The pieces that the handshake inside the HTTP tunnel's first exchange shares.
inline constexpr uint64_t kMaxSkewSeconds = 60;
bool Skewed(uint64_t timestamp, uint64_t now);
struct PickedTable {
  TablePtr table;
  std::optional<uint32_t> hint;  // sent when there are several
};
Result<PickedTable> PickClientTable(const ProtocolConfig& config);
StreamPtr BuildClientObfsConn(const StreamPtr& raw, const ProtocolConfig& config,
                              const TablePtr& table);
// Reads the uplink and writes the downlink, without recording.
StreamPtr BuildServerObfsConn(const StreamPtr& raw, const ProtocolConfig& config,
                              const TablePtr& table);
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed,
                                         const std::vector<TablePtr>& candidates,
                                         const ClientHello& hello);
struct Ephemeral {
  crypto::Secret private_key = crypto::RandomSecret(32);
  crypto::Curve25519PublicKey public_key = crypto::X25519PublicKey(private_key);
};

// Remembers the nonces of hellos until their time has passed, per user, for all servers alike. A
// full set refuses rather than forgets.
class ReplayProtector {
 public:
  static constexpr size_t kMaxNonces = 4096;
  static constexpr uint64_t kWindowSeconds = 60;

  static ReplayProtector& Shared();
  bool Allow(std::string_view user_hash, const std::array<uint8_t, 16>& nonce, uint64_t timestamp,
             uint64_t now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<std::array<uint8_t, 16>, uint64_t>, std::less<>> users_;
  uint64_t last_sweep_ = 0;
};

}  // namespace kestrune::sudoku
