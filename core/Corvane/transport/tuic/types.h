// What both versions of TUIC share: the relay modes, the client and per-connection handler
// interfaces through which the pool and the server front drive a version, and what a server hands
// to the engine.
#pragma once

#include <functional>

#include "base/clock.h"
#include "core/Corvane/constant/metadata.h"
#include "core/Corvane/constant/tunnel.h"
#include "core/runtime/buffered_conn.h"
#include "core/wire/quic/connection.h"

namespace kestrune::tuic {

// How UDP packets travel: one unidirectional stream each, or one QUIC datagram each.
enum class UdpRelayMode : uint8_t { kQuic = 0, kNative = 1 };

inline constexpr ErrorCode kErrTooManyOpenStreams{"tuic: too many open streams"};

// The application error codes with which connections are closed.
inline constexpr uint64_t kCodeClientClosed = 0xfffffff0;
inline constexpr uint64_t kCodeAuthenticationFailed = 0xfffffff1;
inline constexpr uint64_t kCodeAuthenticationTimeout = 0xfffffff2;

// Opens one QUIC connection to the server, with its congestion controller in place.
using DialFunc = std::function<Result<quic::ConnectionPtr>(const Context& ctx)>;

// One protocol client: at most one QUIC connection at a time, dialled on first use and again after
// it failed. Any task may call it.
class Client {
 public:
  virtual ~Client() = default;
  // Closes the connection once nothing made through it is counted open any more.
  virtual void Close() = 0;
  virtual Result<StreamPtr> DialContext(const Context& ctx, const Metadata& metadata) = 0;
  virtual TimePoint LastVisited() const = 0;
  virtual Result<PacketStreamPtr> ListenPacket(const Context& ctx, const Metadata& metadata) = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(TimePoint when) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// A UDP packet that a client relayed, as the engine takes it. Replies go through `replies`.
struct RelayedPacket {
  Bytes payload;
  NetAddr target;
  // Packets with the same key are one UDP session: one association of one connection.
  std::string key;
  NetAddr source;   // the client's address
  NetAddr in_addr;  // ours
  std::string user;
  WriteBackerPtr replies;
};

// How a server hands what it relays to the engine. Neither waits.
struct Handlers {
  // The stream still holds the bytes that followed the request.
  std::function<void(StreamPtr conn, const NetAddr& target, const std::string& user)> tcp;
  std::function<void(RelayedPacket packet)> udp;
};

// One version's side of one accepted QUIC connection. The front calls it from a task per stream
// and from the connection's one datagram loop.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  // Must not wait.
  virtual void HandleMessage(ByteView datagram) = 0;
  // Owns the stream; closes it unless it was handed on.
  virtual void HandleStream(BufferedConnPtr conn) = 0;
  // No verdict came in time.
  virtual void HandleTimeout() = 0;
  // The whole content of one of the client's unidirectional streams.
  virtual void HandleUniStream(ByteView content) = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

}  // namespace kestrune::tuic
