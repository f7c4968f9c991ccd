// IP proxying over HTTP: a CONNECT-IP tunnel that carries whole IP packets to a MASQUE service and
// back, over HTTP/3 in datagrams of context 0, or over HTTP/2 in DATAGRAM capsules on the request
// stream. The service's dialect names the protocol "cf-connect-ip": on HTTP/3 as the extended
// CONNECT protocol, on HTTP/2 in a header of a plain CONNECT.
//
// One task reads a tunnel and another writes it; Close may come from any task.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/url.h"
#include "core/runtime/buffer.h"
#include "core/runtime/stream.h"
#include "core/wire/http3/client.h"

namespace kestrune::masque {

inline constexpr std::string_view kConnectIpProtocol = "cf-connect-ip";
// Sent in our HTTP/3 SETTINGS, which the service expects.
inline constexpr uint64_t kServiceSetting = 0x276;

class IpConn {
 public:
  virtual ~IpConn() = default;
  // The next well-formed IP packet from the service; others are dropped on the way.
  virtual Result<Buffer> ReadPacket() = 0;
  // Lowers the packet's TTL or hop limit in place and sends it. A packet that can't be carried is
  // dropped; one too big for the tunnel is answered by the ICMP packet given back, for its sender.
  virtual Result<std::optional<Buffer>> WritePacket(MutableBytes packet) = 0;
  // As ReadPacket, giving with it those that have come already, up to the span's size: their
  // count.
  virtual Result<size_t> ReadPackets(std::span<Buffer> packets) {
    packets[0] = TRY(ReadPacket());
    return size_t{1};
  }
  // As WritePacket for each from the front, in one go where the carrier allows, adding the answers
  // to `answers`. Stops at the first that fails, with its failure; `taken` counts the packets dealt
  // with, that one included, since a packet is changed on its way out and must not go twice.
  virtual Status WritePackets(std::span<const MutableBytes> packets, std::vector<Buffer>& answers,
                              size_t& taken) {
    for (taken = 0; taken < packets.size();) {
      Result<std::optional<Buffer>> answer = WritePacket(packets[taken++]);
      if (!answer) return Fail(answer.error());
      if (*answer) answers.push_back(**std::move(answer));
    }
    return {};
  }
  virtual void Close() = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// A URI template without variables, as a URL.
Result<Url> ParseUriTemplate(std::string_view uri);

// The checks and the change that a packet gets on its way out, and the check on its way in.
Status ComposeDatagram(MutableBytes packet);
Status CheckIncoming(ByteView packet);
// "Fragmentation needed" for IPv4, "packet too big" for IPv6, naming `mtu`, from the packet's
// destination to its source.
Result<Buffer> TooBigAnswer(ByteView packet, size_t mtu);

// The capsules of a CONNECT stream, as they come: each value is read into a buffer of its own
// length, from what was read ahead and the rest of a long one straight from the stream. The end
// of the stream between capsules is kErrEof; one within a capsule, or a capsule longer than
// http3::kMaxCapsuleLength, fails the read.
class CapsuleReader {
 public:
  struct Capsule {
    uint64_t type = 0;
    Buffer value;
  };

  explicit CapsuleReader(StreamPtr stream);
  Result<Capsule> Next();
  // The next capsule if it was read ahead whole, without reading; any other is left to Next.
  std::optional<Capsule> NextReadAhead();

 private:
  Status ReadAhead();

  const StreamPtr stream_;
  Bytes ahead_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Over an HTTP/3 connection to the service. Its routes for everything are advertised once it has
// answered. The client owns the connection's HTTP/3 session.
struct Http3Tunnel {
  std::shared_ptr<http3::Client> client;
  IpConnPtr conn;
};
Result<Http3Tunnel> ConnectTunnel(const Context& ctx, quic::ConnectionPtr connection,
                                  std::string_view uri);

// Over an HTTP/2 session on `conn`, a TLS connection that agreed on "h2". The tunnel owns it.
Result<IpConnPtr> ConnectTunnelH2(const Context& ctx, StreamPtr conn, std::string_view uri);

// The text of a failed handshake that means the service doesn't know our key.
inline constexpr std::string_view kLoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the access service";

}  // namespace kestrune::masque
