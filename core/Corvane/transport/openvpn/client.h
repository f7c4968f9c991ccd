// The OpenVPN client over one carrier: the handshake (hard reset, TLS over the control channel,
// key method 2, the pushed options, the data cipher), then IP packets and pings on the data
// channel, and a new key whenever the server starts one.
//
// After Handshake any task may read, write and close; one reads at a time. The client's own tasks
// (the carrier's reader, resends over UDP, the watch for new keys) end with Close, or when the
// watch fails, which closes the client: reads then fail with kErrClosed.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "core/Corvane/transport/openvpn/config.h"
#include "core/Corvane/transport/openvpn/packet_io.h"
#include "core/Corvane/transport/openvpn/push_reply.h"

namespace kestrune::openvpn {

// OpenVPN's keep-alive message, carried as a data payload.
inline constexpr std::array<uint8_t, 16> kPingPayload = {
    0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb, 0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
bool IsPingPacket(ByteView payload);
// The IP packet in an opened data payload: none for a ping, with its framing byte or without, or
// for a payload that does not decompress.
std::optional<Buffer> OpenPayload(Buffer payload, bool lzo);

class Client {
 public:
  // `config` is prepared. The carrier's reader starts at once.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const ClientConfig> config,
                                             PacketIOPtr io);
  ~Client();

  // The context bounds the whole handshake. A failed one leaves the client to be closed.
  Result<PushReply> Handshake(const Context& ctx);

  Status WriteIPPacket(const Context& ctx, ByteView packet);
  Status WriteIPPackets(const Context& ctx, std::span<const ByteView> packets);
  Status WritePing(const Context& ctx);
  // The next IP packet. Packets that do not open, and pings, are passed over.
  Result<Buffer> ReadIPPacket(const Context& ctx);
  // Waits for one, and gives it with those that are queued behind it, up to the span's size.
  Result<size_t> ReadIPPackets(const Context& ctx, std::span<Buffer> packets);

  Duration SinceSend() const;
  Duration SinceReceive() const;
  std::string negotiated_cipher() const;
  // How many keys the server has started since the first.
  int renegotiations() const;
  // How many keys the server's packets may still come under.
  int held_keys() const;

  void Close();

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Shared with the client's tasks, which may outlive it by a little.
  const std::shared_ptr<State> state_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace kestrune::openvpn
