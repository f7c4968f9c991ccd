// The first version of Hysteria on the wire: the hello that opens a connection's control stream,
// the request that opens each later stream, and the UDP messages that travel in QUIC datagrams.
// Integers are big-endian, lengths fixed-width.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/runtime/stream.h"

namespace kestrune::hysteria {

inline constexpr uint8_t kProtocolVersion = 3;

// QUIC application close codes.
inline constexpr uint64_t kCloseGeneric = 0;
inline constexpr uint64_t kCloseProtocol = 1;
inline constexpr uint64_t kCloseAuth = 2;

struct ServerHello {
  bool ok = false;
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string message;
};

struct ServerResponse {
  bool ok = false;
  uint32_t udp_session_id = 0;
  std::string message;
};

// Fails for a payload past 65535 bytes, which its length could not say.
Result<Bytes> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, ByteView auth);
Result<ServerHello> ReadServerHello(Stream& stream);
Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port);
Result<ServerResponse> ReadServerResponse(Stream& stream);
// The server's side, for tests and peers of our own.
Bytes EncodeServerHello(const ServerHello& hello);
Bytes EncodeServerResponse(const ServerResponse& response);

struct UdpMessage {
  static constexpr size_t kFixedHeader = 14;

  uint32_t session_id = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t msg_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  ByteView data;

  size_t HeaderSize() const { return kFixedHeader + host.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
  Bytes Pack() const;
  // Fails on a short message and on a data length other than what follows: "invalid data length".
  static Result<UdpMessage> Unpack(ByteView datagram);
};

// A message whose Size exceeds `max_size`, split under `msg_id` into fragments that each repeat
// the header; one that fits is given as it is. Fails when a fragment can't carry a byte of data,
// when more than 255 would be needed, or when the host is longer than its length can say.
Result<std::vector<UdpMessage>> FragUdpMessage(size_t max_size, const UdpMessage& message,
                                               uint16_t msg_id);

// Joins the fragments of one message at a time. A fragment of another session, message or count
// starts afresh; the message in progress is abandoned.
class Defragger {
 public:
  struct Whole {
    UdpMessage message;  // `data` points into `joined` when it was fragmented
    Bytes joined;
  };
  std::optional<Whole> Feed(const UdpMessage& message);

 private:
  uint32_t session_id_ = 0;
  uint16_t msg_id_ = 0;
  std::vector<std::optional<Bytes>> frags_;
  size_t count_ = 0;
};

}  // namespace kestrune::hysteria
