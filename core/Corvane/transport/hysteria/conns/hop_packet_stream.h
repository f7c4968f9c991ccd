// A client's datagram socket that moves, now and then, to a fresh local socket and to another of
// the server's ports. Replies that reach the socket before last still count, until the next move
// closes it. Reads report one fixed source, whatever port a reply came from; writes go to the
// current port, whatever address the caller names.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/address.h"
#include "core/runtime/channel.h"
#include "core/runtime/stream.h"
#include "core/runtime/task_group.h"

namespace kestrune::quic {
class Connection;
}

namespace kestrune::hysteria {

// Ports and ranges "a-b" (either way round), separated by commas, in order and with repeats.
// Fails with "invalid port" or "invalid port range".
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

struct HopOptions {
  IpAddr server;
  std::vector<uint16_t> ports;
  // Each move waits a uniform time between the two.
  Duration min_interval{};
  Duration max_interval{};
  // Opens one local socket, each time one is wanted: the first within the caller's context, the
  // later ones within the stream's life.
  std::function<Result<PacketStreamPtr>(const Context&)> open;
};

class HopPacketStream final : public PacketStream,
                              public std::enable_shared_from_this<HopPacketStream> {
 public:
  static constexpr size_t kQueue = 1024;

  // Opens the first socket; its failure is the result. It stays on that socket and port until
  // StartHopping.
  static Result<std::shared_ptr<HopPacketStream>> New(const Context& ctx, HopOptions options);
  // Lets the timer move the stream from now on. A QUIC client calls it once its handshake is
  // through: until then the server answers only the address that it first heard from. After each
  // move the connection pings from the new socket, since its server follows only an address that
  // it hears from: a client with nothing more to say would be answered at a socket that the next
  // move but one closes.
  void StartHopping(std::weak_ptr<quic::Connection> connection = {});
  ~HopPacketStream() override { Close(); }

  Result<Packet> ReadPacket() override;
  Status WriteTo(ByteView payload, const NetAddr& to) override;
  void Close() override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override;

  // The source that reads report.
  static NetAddr Source() { return NetAddr::Opaque("udp-hop"); }
  // Moves at once, as the timer would.
  void Hop();

 private:
  explicit HopPacketStream(HopOptions options);
  void Receive(const PacketStreamPtr& socket);

  const HopOptions options_;
  // Shared with the receiving tasks, which may outlive the stream by a moment.
  const std::shared_ptr<Channel<Packet>> received_ = std::make_shared<Channel<Packet>>(kQueue);
  mutable std::mutex mutex_;
  PacketStreamPtr previous_;
  PacketStreamPtr current_;
  size_t index_ = 0;
  bool closed_ = false;
  bool hopping_ = false;
  std::weak_ptr<quic::Connection> connection_;
  TimePoint read_deadline_ = kNoDeadline;
  TaskGroup tasks_;
};

}  // namespace kestrune::hysteria
