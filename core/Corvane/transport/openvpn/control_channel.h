// The client's side of the reliable control channel: it numbers control messages, acknowledges the
// server's, puts them back in order, drops duplicates, and keeps what it sent until the server
// acknowledges it. ControlConn makes it the byte stream that TLS runs on.
//
// Messages belong to one key id at a time; a soft reset starts the numbering again for the next.
// Any task may send; one task reads at a time. The lock is never held while the carrier waits.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "core/Corvane/transport/openvpn/packet.h"
#include "core/Corvane/transport/openvpn/packet_io.h"

namespace kestrune::openvpn {

class ControlChannel {
 public:
  // Messages that arrive this far ahead of the next one expected are dropped unacknowledged, so
  // that the server sends them again once there is room.
  static constexpr uint32_t kReceiveWindow = 64;
  // Acknowledgements per packet, which is what the server takes.
  static constexpr size_t kMaxAcks = 8;

  ControlChannel(std::shared_ptr<PacketMux> mux, ControlCryptorPtr crypt, SessionId local);

  const SessionId& local() const { return local_; }
  SessionId remote() const;
  uint8_t key_id() const;
  size_t PendingMessages() const;

  // The hard reset that opens the session, as the first message of key 0.
  Status SendReset(const Context& ctx);
  // Moves to `key_id`, numbering from 0 both ways and forgetting what is unacknowledged, and sends
  // the soft reset of that key. Where the server's soft reset started the key, that message counts
  // as received, and the reset acknowledges it.
  Status SendSoftReset(const Context& ctx, uint8_t key_id);
  // One reliable message, whatever its size. Gives its message id.
  Result<uint32_t> Send(const Context& ctx, Opcode opcode, ByteView payload);
  Status SendAck(const Context& ctx);
  // Sends again each unacknowledged message last sent at least `age` ago.
  Status RetransmitPending(const Context& ctx, Duration age = {});

  // The next message of the current key, in order.
  Result<ControlPacket> Read(const Context& ctx) { return ReadPacket(ctx, false); }
  // Reads past everything but the server's soft reset of a new key, and gives that key id.
  Result<uint8_t> WaitForSoftReset(const Context& ctx);

 private:
  struct Sent {
    ControlPacket packet;
    TimePoint sent_at;
  };
  Result<ControlPacket> ReadPacket(const Context& ctx, bool watch);
  Status WriteControlPacket(const Context& ctx, const ControlPacket& packet);
  // Whether a protected packet of the server's is new: a later time starts its ids afresh.
  bool AcceptLocked(uint32_t packet_id, uint32_t net_time);
  std::vector<uint32_t> TakeAcksLocked();
  // Those due, topped up with the latest ones sent, which a lost packet may have taken along.
  std::vector<uint32_t> TakeAcksForMessageLocked();

  const std::shared_ptr<PacketMux> mux_;
  const ControlCryptorPtr crypt_;
  const SessionId local_;

  mutable std::mutex mutex_;
  SessionId remote_{};
  uint8_t key_id_ = 0;
  uint32_t send_packet_id_ = 0;  // of the protection, which never starts again
  uint32_t receive_time_ = 0;    // of the server's newest protected packet
  PacketIdWindow receive_ids_;
  uint32_t send_message_ = 0;
  uint32_t receive_message_ = 0;
  std::vector<uint32_t> ack_pending_;
  std::vector<uint32_t> recent_acks_;  // of the current key, the newest first
  std::map<uint32_t, Sent> pending_;
  std::map<uint32_t, ControlPacket> receive_pending_;
  // The server's soft reset that WaitForSoftReset gave: its key id and message id.
  std::optional<std::pair<uint8_t, uint32_t>> server_soft_reset_;
};

// The payloads of the current key's P_CONTROL_V1 messages as a stream. Closing it leaves the
// channel open, since the next key runs a session of its own on it.
class ControlConn final : public Stream {
 public:
  // Writes larger than this go as several messages, each within what the server takes in one.
  static constexpr size_t kMaxMessage = 1100;

  explicit ControlConn(std::shared_ptr<ControlChannel> channel);

  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  void Close() override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }

 private:
  // A context that ends at the deadline, and early when the deadline moves or the stream closes.
  struct Waiter {
    Context ctx;
    TimePoint deadline;
  };
  Result<Waiter> WaiterFor(bool read);
  Status Translate(const Error& error, bool read);

  const std::shared_ptr<ControlChannel> channel_;
  std::mutex mutex_;
  Bytes read_buffer_;
  size_t read_offset_ = 0;
  bool closed_ = false;
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
  std::shared_ptr<CancelSource> read_wake_ = std::make_shared<CancelSource>();
  std::shared_ptr<CancelSource> write_wake_ = std::make_shared<CancelSource>();
};

}  // namespace kestrune::openvpn
