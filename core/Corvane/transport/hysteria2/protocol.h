// What a Hysteria 2 client and server say to each other once the QUIC handshake is done: the
// authentication request over HTTP/3, the request that opens each proxied TCP stream and its
// answer, and the UDP messages that travel in QUIC datagrams. Lengths are QUIC varints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "core/Corvane/common/reassembly_budget.h"
#include "core/runtime/buffered_conn.h"
#include "core/wire/quic/connection.h"

namespace kestrune::hysteria2 {

// The frame type that starts a proxy stream, unknown to HTTP/3.
inline constexpr uint64_t kTcpRequestType = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

inline constexpr int kStatusAuthOk = 233;
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kHeaderAuth = "Hysteria-Auth";
inline constexpr std::string_view kHeaderRx = "Hysteria-CC-RX";
inline constexpr std::string_view kHeaderUdp = "Hysteria-UDP";
inline constexpr std::string_view kHeaderPadding = "Hysteria-Padding";

// QUIC close codes, as HTTP/3 numbers them.
inline constexpr uint64_t kCloseNoError = 0x100;
inline constexpr uint64_t kCloseProtocolError = 0x101;

// The datagram size both ends announce and assume.
inline constexpr size_t kMaxDatagramFrameSize = 1200;
// The largest payload of one UDP packet, which fragments carry when one datagram can't.
inline constexpr size_t kMaxUdpPayload = 65535;

// Letters and digits, as long as a uniform pick from [low, high).
std::string Padding(size_t low, size_t high);

// A TCP request with its padding, the type first: one write.
Bytes EncodeTcpRequest(std::string_view address);
// The rest of a request whose type has been read.
Result<std::string> ReadTcpRequest(BufferedConn& conn);

struct TcpResponse {
  bool ok = false;
  std::string message;
};
Bytes EncodeTcpResponse(const TcpResponse& response);
Result<TcpResponse> ReadTcpResponse(BufferedConn& conn);

// A QUIC varint read from a stream, one byte after another through the buffer.
Result<uint64_t> ReadVarint(BufferedConn& conn);

struct UdpMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_count = 1;
  std::string address;  // host:port
  ByteView payload;

  size_t HeaderSize() const;
  Bytes Encode() const;
  // Fails on a short header, an address length out of range or no payload.
  static Result<UdpMessage> Parse(ByteView datagram);
};

// Splits a message whose datagram would exceed `max_size`: each fragment repeats the header and
// carries its share of the payload under one random packet id. A message that fits is given
// whole. Fails when no fragment could carry a byte, or when more than 255 would be needed.
Result<std::vector<Bytes>> Fragment(const UdpMessage& message, size_t max_size);

// Sends a message in the datagrams of `connection`, in fragments where it takes more room than
// the path or `mtu` give. One longer than UDP carries is lost, as on the network.
Status SendUdpMessage(quic::Connection& connection, const UdpMessage& message, size_t mtu);

// Joins the fragments of one packet at a time, per session. A fragment of another packet, or of
// the same packet id with another count, abandons the one in progress, and so does a packet whose
// last fragment came more than 10 s ago. The sessions of one connection may share a budget for
// what they hold, which a fragment that would pass it is dropped for.
class Defragger {
 public:
  struct Whole {
    std::string address;
    Bytes payload;  // empty when the message came unfragmented: take it from the message
  };
  // Without a budget only the size of one packet bounds what it holds.
  explicit Defragger(ReassemblyBudgetPtr budget = nullptr) : budget_(std::move(budget)) {}
  ~Defragger() { Abandon(); }
  Defragger(const Defragger&) = delete;
  Defragger& operator=(const Defragger&) = delete;

  // A whole packet, or nothing while fragments are missing or the fragment is malformed.
  std::optional<Whole> Feed(const UdpMessage& message, TimePoint now = Now());
  // Abandons a packet that has waited too long for its fragments, and tells whether nothing is
  // held.
  bool Expire(TimePoint now);

 private:
  bool Reserve(int64_t bytes);
  void Abandon();

  const ReassemblyBudgetPtr budget_;
  uint16_t packet_id_ = 0;
  std::vector<std::optional<Bytes>> fragments_;
  size_t filled_ = 0;
  size_t held_ = 0;       // of payload
  int64_t reserved_ = 0;  // from the budget
  TimePoint touched_;
};

// The rates each side sends at, in bytes per second, from what both announced. Brutal runs at a
// rate above 0; 0 leaves the choice to the configured controller.
uint64_t ClientSendRate(std::string_view server_rx, uint64_t client_tx);
uint64_t ServerSendRate(uint64_t client_rx, uint64_t server_tx);

// "true", "1", "t" and the like, as the peer may write them.
bool ParseBool(std::string_view text);

}  // namespace kestrune::hysteria2
