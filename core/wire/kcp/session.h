// A KCP conversation as a Stream: KCP in stream mode, then error correction, then the packet
// cipher, over a datagram socket. A client dials one; a Listener accepts them from the datagrams
// that reach its socket, telling sessions apart by their peer's address.
//
// A session has an update task that flushes KCP every interval, and a dialled one also reads its
// own socket. Any task may call it, one reader and one writer at a time. Closing it closes a
// dialled session's socket; nothing tells the peer, which notices by its time-outs.
#pragma once

#include <atomic>
#include <map>

#include "core/runtime/pipe_deadline.h"
#include "core/runtime/stream.h"
#include "core/runtime/task_group.h"
#include "core/wire/kcp/fec.h"
#include "core/wire/kcp/kcp.h"
#include "core/wire/kcp/packet_cipher.h"

namespace kestrune::kcp {

inline constexpr ErrorCode kErrDeadLink{"kcp: the peer stopped answering"};

// The outer layers, alike on both ends.
struct Carriage {
  std::shared_ptr<const PacketCipher> cipher;
  // Both above zero for error correction.
  size_t data_shards = 0;
  size_t parity_shards = 0;
};

struct Tuning {
  int nodelay = 0;
  int interval_ms = 40;
  int resend = 0;
  bool no_congestion = false;
  uint32_t send_window = 32;
  uint32_t receive_window = 32;
  // Of the whole datagram, at most 1500.
  size_t mtu = 1400;
  bool ack_nodelay = false;
  // Bytes per second; 0 for no limit.
  uint32_t rate_limit = 0;
};

class Listener;

class Session final : public Stream, public std::enable_shared_from_this<Session> {
 public:
  // Owns the socket, and reads it.
  static Result<std::shared_ptr<Session>> Dial(PacketStreamPtr socket, NetAddr remote,
                                               uint32_t conv, const Carriage& carriage);
  ~Session() override;

  void Tune(const Tuning& tuning);
  uint32_t conv() const { return conv_; }
  // Closed, or failed.
  bool IsClosed() const;

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  Status Write(ByteView bytes) override;
  void Close() override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  NetAddr LocalAddr() const override { return socket_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return remote_; }
  StreamBase* Upstream() override { return socket_.get(); }
  // The socket takes each datagram at once, so what tells that the path drains what was written is
  // the peer's word: when it last acknowledged some of that.
  TimePoint LastSent() override { return acknowledged_.load(std::memory_order_relaxed); }

 private:
  friend class Listener;
  struct PassKey {};

 public:
  // `local` is the address of this machine that the peer sent to, which a listener's session
  // answers from; none for a dialled one.
  Session(PassKey, PacketStreamPtr socket, NetAddr remote, IpAddr local, uint32_t conv,
          const Carriage& carriage, std::weak_ptr<Listener> listener);

 private:
  void Start(bool read_socket);
  // Handles one datagram that the cipher has opened.
  void Feed(MutableBytes payload);
  void ReadSocket();
  void Update();
  // Sends what KCP has put out. Called without the lock.
  void SendPending(std::vector<Buffer> datagrams);
  void Terminate(Error reason);
  void Output(ByteView kcp_bytes);

  const PacketStreamPtr socket_;
  const NetAddr remote_;
  const IpAddr local_;
  const uint32_t conv_;
  const std::weak_ptr<Listener> listener_;
  const size_t headroom_;
  const size_t trailer_;

  mutable std::mutex mutex_;
  Kcp kcp_;
  PacketCipherPtr sealer_;
  std::optional<FecEncoder> encoder_;
  std::optional<FecDecoder> decoder_;
  std::vector<Buffer> pending_;
  std::optional<Error> ended_;
  bool ack_nodelay_ = false;
  uint32_t rate_limit_ = 0;
  std::atomic<TimePoint> acknowledged_{};
  TimePoint next_send_{};
  Condition readable_;
  Condition writable_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  TaskGroup tasks_;
};
using SessionPtr = std::shared_ptr<Session>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Reads the socket in a task of its own until either is closed.
  static std::shared_ptr<Listener> Listen(PacketStreamPtr socket, const Carriage& carriage);
  ~Listener();

  // Fails once the listener or its socket is closed.
  Result<SessionPtr> Accept();
  // Closes the socket and the sessions not yet accepted.
  void Close();
  NetAddr Addr() const { return socket_->LocalAddr(); }

 private:
  friend class Session;
  struct PassKey {};

 public:
  Listener(PassKey, PacketStreamPtr socket, const Carriage& carriage)
      : socket_(std::move(socket)), carriage_(carriage) {}

 private:
  void Receive();
  void Route(Packet packet, PacketCipher& opener);
  void Forget(const std::string& peer, const Session* session);

  const PacketStreamPtr socket_;
  const Carriage carriage_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Session>> sessions_;
  std::deque<SessionPtr> backlog_;
  std::optional<Error> ended_;
  Condition acceptable_;
  TaskGroup tasks_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace kestrune::kcp
