// Our own handshakes: a TLS 1.3 and 1.2 client and a TLS 1.3 server. They know messages and
// secrets but not records, so anything that can carry messages can run them.
//
// Each is a fixed sequence of steps, and each step names the message that it takes: any other is
// refused. A failure for which AlertFor gives an alert should be reported to the peer.
#pragma once

#include <functional>

#include "core/wire/tls/config.h"
#include "core/wire/tls/hello.h"
#include "core/wire/tls/key_schedule.h"

namespace kestrune::tls {

enum class Epoch { kHandshake, kApplication };

class HandshakeChannel {
 public:
  virtual ~HandshakeChannel() = default;

  // One whole message. What has been written is sent before this waits.
  virtual Result<Bytes> ReadMessage() = 0;
  virtual void WriteMessage(ByteView message) = 0;

  // Fails if bytes that were protected by the old keys are still unread.
  virtual Status SetReadKeys(Epoch epoch, const TrafficSecret& secret) = 0;
  virtual void SetWriteKeys(Epoch epoch, const TrafficSecret& secret) = 0;
  // The keys of early data: the client writes under them, the server reads. Given only where
  // early data was offered and, for the server, taken.
  virtual void SetEarlyKeys(const TrafficSecret& /*secret*/) {}

  // The rest matters only where there are records.
  virtual void SetVersion(uint16_t /*version*/) {}
  virtual void LimitRecordSize(size_t /*content_size*/) {}
  virtual void WriteChangeCipherSpec() {}
  virtual Status ReadChangeCipherSpec() { return {}; }
};

struct Session {
  Side side = Side::kClient;
  ConnectionState state;
  Exporter exporter;
  // Where the keys of the tickets for this connection come from (TLS 1.3).
  crypto::Secret resumption_master;
};

Result<Session> RunClientHandshake(HandshakeChannel& channel, const ClientConfig& config);

// For a server that must answer as some other server would.
struct ServerOverrides {
  // 0 leaves the choice to the handshake.
  uint16_t suite = 0;
  uint16_t group = 0;
  // Signs with an Ed25519 key although the client did not offer that.
  bool force_ed25519 = false;
  // The last word on the ServerHello. It must keep the suite and the key share.
  std::function<void(ServerHello&)> edit_hello;
};

Result<Session> RunServerHandshake(HandshakeChannel& channel, const ServerConfig& config,
                                   const ServerOverrides& overrides = {});

}  // namespace kestrune::tls
