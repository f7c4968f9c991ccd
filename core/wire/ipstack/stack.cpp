/*
 * Runs TCP, UDP and ICMP echo over a packet device, without the system's own network stack. A
 * reader task takes batches from the device, parses them unlocked, then handles them under one
 * stack mutex that guards connections, UDP sockets, pings and reassembly. Packets to send gather
 * in an Outbox and pass through a queue with its own mutex to a writer task, while a timer task
 * drives connection timers and expires fragments. Where both mutexes are held, the stack's is
 * taken first. Callbacks into the user's code are collected under the lock and run after it is
 * released, so they may call the stack again. Streams and sockets share ownership of the Core and
 * lock its mutex for their own state.
 */
#include "core/wire/ipstack/stack.h"

#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/ipstack/reassembly.h"
#include "core/wire/ipstack/tcp_connection.h"
#include "platform/random.h"

namespace kestrune::ipstack {
namespace {

using std::chrono::milliseconds;

// Connection timers are looked at only this often, so one can fire up to a tick late, plus the
// wait for the stack's lock.
constexpr Duration kTick = milliseconds(5);
constexpr Duration kDrainTime = milliseconds(500);
// Packets taken in one device read, and so the most that are handled under one holding of the
// stack's lock.
constexpr size_t kReadBatch = 64;
// Dials and ListenUdp(0) draw local ports from here up to 65535: 65536 - 49152 leaves 16384 of
// them.
constexpr uint16_t kFirstEphemeral = 49152;
// Bounds what one socket remembers of the addresses it wrote to; past it, the earliest is
// forgotten.
constexpr size_t kMaxUdpPeers = 4096;

// For a connection the stack accepted, local is the address the peer dialled, which is never one
// of the stack's own: HandleTcp refuses those.
struct FlowKey {
  AddrPort local;
  AddrPort remote;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowHash {
  // Scaling one side makes the hash depend on which end is which: a plain xor would give a flow
  // and its reverse the same value, and zero for two equal ends.
  size_t operator()(const FlowKey& key) const { return key.local.Hash() * 131 ^ key.remote.Hash(); }
};
struct AddrPortHash {
  size_t operator()(const AddrPort& addr) const { return addr.Hash(); }
};

// Held both by the Core's port map and by the UdpSocket, and guarded by the stack's lock. Closing
// takes it out of the map, but the socket's reference keeps it alive for readers that still have
// to wake and see `closed`.
struct UdpSocketState {
  std::deque<Packet> queue;
  Condition changed;
  TimePoint read_deadline = kNoDeadline;
  bool closed = false;
  // The peers written to, from which datagrams are taken unless mapping is endpoint-independent.
  std::unordered_set<AddrPort, AddrPortHash> peers;
  // The same addresses as `peers`, in the order they were first written to, so that the front is
  // the one to evict. The two must change together.
  std::deque<AddrPort> peer_order;
};

// Shutdown sets this event too, so a waiter that wakes must still check whether the stack has
// closed.
struct PingState {
  Event answered;
};

// Calls to make once the stack's lock is released.
struct Later {
  // Each call owns copies of what it needs, because the reader lets go of the batch's buffers
  // before running them.
  std::vector<TaskFunction> calls;
};

// A packet as the reader has it before it takes the stack's lock: its headers parsed and its
// checksums checked, which needs nothing of the stack's. A fragment waits for the lock, under
// which it is reassembled, and its transport header parsed only once the packet is whole.
struct Arrival {
  // Says which of the members below holds something. Arrivals are reused from batch to batch, so
  // the others may still carry an earlier packet's values.
  enum class Kind : uint8_t { kDropped, kFragment, kTcp, kUdp, kIcmp };
  Kind kind = Kind::kDropped;
  // The parsed parts refer to the packet's bytes, so the buffer behind them has to outlive the
  // handling.
  IpPacket ip;
  TcpSegment tcp;
  UdpDatagramView udp;
  IcmpEcho icmp;
};

// Used for whole packets before the lock and for reassembled ones under it. The kind is reset
// first, so that an unknown protocol or a failed parse ends as kDropped and not as whatever the
// last packet in this slot was.
void ParseTransport(Arrival& arrival) {
  arrival.kind = Arrival::Kind::kDropped;
  switch (arrival.ip.protocol) {
    case kProtocolTcp:
      if (Result<TcpSegment> segment = ParseTcp(arrival.ip)) {
        arrival.tcp = std::move(*segment);
        arrival.kind = Arrival::Kind::kTcp;
      }
      return;
    case kProtocolUdp:
      if (const Result<UdpDatagramView> datagram = ParseUdp(arrival.ip)) {
        arrival.udp = *datagram;
        arrival.kind = Arrival::Kind::kUdp;
      }
      return;
    case kProtocolIcmp:
    case kProtocolIcmp6:
      if (const Result<IcmpEcho> echo = ParseIcmpEcho(arrival.ip)) {
        arrival.icmp = *echo;
        arrival.kind = Arrival::Kind::kIcmp;
      }
      return;
    default:
      return;
  }
}

// Sets the kind on each path, since the slot is reused. A fragment stops here: its payload may be
// the middle of a segment, with no transport header to parse.
void Parse(ByteView bytes, Arrival& arrival) {
  const Result<IpPacket> ip = ParseIp(bytes);
  if (!ip) {
    arrival.kind = Arrival::Kind::kDropped;
    return;
  }
  arrival.ip = *ip;
  if (ip->IsFragment()) {
    arrival.kind = Arrival::Kind::kFragment;
    return;
  }
  ParseTransport(arrival);
}

// Streams and sockets hold it by shared_ptr, so the mutex they lock is still there after the stack
// has been shut down.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(PacketDevicePtr device, StackOptions options);

  // Call once, with the Core already owned by a shared_ptr: accepting a connection on the reader
  // calls shared_from_this.
  void Begin();
  // A second call returns at once, without waiting for the first to finish.
  void Shutdown();

  Result<StreamPtr> DialTcp(const Context& ctx, const AddrPort& to);
  Result<PacketStreamPtr> ListenUdp(uint16_t port);
  Result<Duration> Ping(const Context& ctx, const IpAddr& to, size_t size);
  // Takes only the queue's lock, not the stack's, so any task that doesn't hold the queue's lock
  // may call it.
  Status WriteUdp(ByteView payload, const AddrPort& from, const AddrPort& to);
  Status WriteEchoReply(const EchoRequest& request);
  StackStats Stats() const;

  // For the streams and sockets.
  std::mutex& mutex() { return mutex_; }
  // Queues packets for the device. A connection's are queued under the lock they were made under,
  // so that they leave in the order they were made: segments that overtake one another look lost
  // to the peer, whose duplicate acknowledgments then halve the sender's window.
  void Flush(Outbox& out) {
    if (Queue(out)) WakeWriter();
  }
  // Flush in two halves, so that the writer is woken once the stack's lock is free: waking a task
  // on another loop is a system call. Queue gives whether the writer is to be woken.
  [[nodiscard]] bool Queue(Outbox& out);
  void WakeWriter() { queue_changed_.NotifyAll(); }
  // Forgets a connection that has ended. Under the lock.
  void Settle(const std::shared_ptr<TcpConnection>& conn);
  Status SendUdpFrom(uint16_t port, ByteView payload, const AddrPort& to, UdpSocketState& socket);
  void CloseUdp(uint16_t port);
  IpAddr OwnAddress(const IpAddr& peer) const;

 private:
  void ReadLoop();
  void WriteLoop();
  void TickLoop();
  void Handle(Arrival& arrival, TimePoint now, Outbox& out, Later& later);
  void HandleTcp(const IpPacket& ip, const TcpSegment& segment, TimePoint now, Outbox& out,
                 Later& later);
  void HandleUdp(const IpPacket& ip, const UdpDatagramView& datagram, Later& later);
  void HandleIcmp(const IpPacket& ip, const IcmpEcho& echo, Later& later);
  bool IsOwn(const IpAddr& addr) const;
  void Reject(const IpPacket& ip, const TcpSegment& segment, Outbox& out);
  std::shared_ptr<TcpConnection> NewConnection(const AddrPort& local, const AddrPort& remote);
  void Accept(const std::shared_ptr<TcpConnection>& conn, Later& later);
  Status Send(Buffer packet);
  // A datagram the stack has built, in fragments where it is longer than the MTU.
  Status SendDatagram(Buffer packet);

  const PacketDevicePtr device_;
  const StackOptions options_;
  const size_t mtu_;
  // Set in the constructor and not changed after it; left invalid when the options give no address
  // of that family, which callers of OwnAddress check for.
  IpAddr own4_;
  IpAddr own6_;

  // Guards the fields down to the atomic counters, and the state of each TcpConnection and
  // UdpSocketState as well. Queue takes queue_mutex_ while this is held, so nothing may take this
  // one while holding queue_mutex_.
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<FlowKey, std::shared_ptr<TcpConnection>, FlowHash> connections_;
  // Incoming connections whose handshake isn't finished, counted against max_tcp_handshakes. The
  // pointers are bare: Settle removes one before it lets go of the connection, so that none is
  // left to match a later connection at the same address.
  std::unordered_set<TcpConnection*> handshakes_;
  // Connections that took segments from the packets being handled.
  std::vector<std::shared_ptr<TcpConnection>> touched_;
  // Keyed by port alone: one socket serves the stack's IPv4 and IPv6 address.
  std::unordered_map<uint16_t, std::shared_ptr<UdpSocketState>> udp_;
  // The key is the echo identifier in the upper 16 bits and the sequence number in the lower.
  std::unordered_map<uint32_t, std::shared_ptr<PingState>> pings_;
  uint16_t ping_identifier_;
  uint16_t ping_sequence_ = 0;
  // Atomic because datagrams are cut into fragments without the stack's lock.
  std::atomic<uint32_t> fragment_identification_;
  Reassembler reassembler_;
  TimePoint next_expiry_;
  uint64_t dropped_ = 0;
  // What connections removed by Settle had retransmitted, which Stats adds to the counts of those
  // still here.
  uint64_t retransmitted_closed_ = 0;
  // Atomic because the read and write loops count outside the stack's lock.
  std::atomic<uint64_t> packets_in_ = 0;
  std::atomic<uint64_t> packets_out_ = 0;

  // Packets on their way to the device. Once the writer has gone, more are dropped.
  std::mutex queue_mutex_;
  Condition queue_changed_;
  std::vector<Buffer> queue_;
  // A request to the writer, which still empties the queue before it leaves. writer_gone_ is its
  // answer, after which Queue discards what it is given.
  bool writer_stopping_ = false;
  bool writer_gone_ = false;
  Event writer_done_;
  TaskGroup tasks_;
};

// The user's end of a connection.
class TcpStream final : public Stream {
 public:
  TcpStream(std::shared_ptr<Core> core, std::shared_ptr<TcpConnection> conn)
      : core_(std::move(core)), conn_(std::move(conn)) {}

  // After Close the connection isn't aborted: the Core's map still holds it, and it goes through
  // its orderly end without the stream.
  ~TcpStream() override {
    Outbox out;
    {
      std::lock_guard lock(core_->mutex());
      // Dropped without Close: the peer learns of it by a reset.
      if (!conn_->closed_by_user()) conn_->Abort(Error(kErrClosed), out);
      core_->Settle(conn_);
      core_->Flush(out);
    }
  }

  // The order of the checks matters: data already received comes before the end of the stream and
  // before a failure, so bytes that arrived ahead of a reset are still read. The deadline comes
  // last, so waiting data is returned even when the deadline has passed.
  Result<size_t> Read(MutableBytes buffer) override {
    std::unique_lock lock(core_->mutex());
    while (true) {
      if (conn_->closed_by_user()) return Fail(kErrClosed);
      if (conn_->readable()) {
        // An empty buffer gives zero only once there is something to read; until then it waits
        // like any other read.
        if (buffer.empty()) return size_t{0};
        Outbox out;
        const size_t count = conn_->Read(buffer, Now(), out);
        // Queued before the unlock, so that another task's segments for this connection can't get
        // in front of these.
        const bool wake_writer = core_->Queue(out);
        lock.unlock();
        if (wake_writer) core_->WakeWriter();
        return count;
      }
      if (conn_->read_ended()) return Fail(kErrEof);
      if (conn_->failure()) return Fail(*conn_->failure());
      if (conn_->state() == TcpConnection::State::kClosed) return Fail(kErrEof);
      if (Now() >= read_deadline_) return Fail(kErrTimeout);
      conn_->changed.WaitOnce(lock, read_deadline_);
    }
  }

  // Also succeeds when the stream has ended, failed or been closed: the Read that follows reports
  // which. Only a timeout is an error here.
  Status WaitReadable() override {
    std::unique_lock lock(core_->mutex());
    while (!conn_->readable() && !conn_->read_ended() && !conn_->failure() &&
           !conn_->closed_by_user() && conn_->state() != TcpConnection::State::kClosed) {
      if (Now() >= read_deadline_) return Fail(kErrTimeout);
      conn_->changed.WaitOnce(lock, read_deadline_);
    }
    return {};
  }

  // Returns only when the connection has taken all the bytes. If it takes 4096 of 10000, the view
  // shrinks to the other 5904 and the loop goes round. On an error or timeout, earlier parts may
  // already be on their way.
  Status Write(ByteView bytes) override {
    std::unique_lock lock(core_->mutex());
    while (true) {
      if (conn_->failure()) return Fail(*conn_->failure());
      if (conn_->closed_by_user() || conn_->write_closed() ||
          conn_->state() == TcpConnection::State::kClosed) {
        return Fail(kErrClosed);
      }
      // Unlike in Read, the deadline is checked before the connection's readiness: a write past
      // its deadline fails even when there is room.
      if (Now() >= write_deadline_) return Fail(kErrTimeout);
      if (conn_->writable()) {
        Outbox out;
        bytes = bytes.subspan(conn_->Write(bytes, Now(), out));
        const bool wake_writer = core_->Queue(out);
        if (bytes.empty()) {
          lock.unlock();
          if (wake_writer) core_->WakeWriter();
          return {};
        }
        // The lock is kept, since the loop goes on with it, but the writer must be woken before
        // any wait: the send buffer may only empty after these segments have left and been
        // acknowledged.
        if (wake_writer) core_->WakeWriter();
        continue;
      }
      conn_->changed.WaitOnce(lock, write_deadline_);
    }
  }

  Status CloseWrite() override {
    Outbox out;
    {
      std::lock_guard lock(core_->mutex());
      if (conn_->failure()) return Fail(*conn_->failure());
      conn_->CloseWrite(Now(), out);
      core_->Settle(conn_);
      core_->Flush(out);
    }
    return {};
  }

  // An orderly end, where dropping the stream without it resets the connection. Settle removes the
  // connection only if it is already over; otherwise the reader or the timers settle it later.
  void Close() override {
    Outbox out;
    {
      std::lock_guard lock(core_->mutex());
      conn_->Close(Now(), out);
      core_->Settle(conn_);
      core_->Flush(out);
    }
  }

  void SetReadDeadline(TimePoint deadline) override {
    std::lock_guard lock(core_->mutex());
    read_deadline_ = deadline;
    // A waiting Read was given the old deadline, so it has to wake and wait again with the new
    // one.
    conn_->changed.NotifyAll();
  }
  void SetWriteDeadline(TimePoint deadline) override {
    std::lock_guard lock(core_->mutex());
    write_deadline_ = deadline;
    conn_->changed.NotifyAll();
  }

  NetAddr LocalAddr() const override { return conn_->local(); }
  NetAddr RemoteAddr() const override { return conn_->remote(); }

 private:
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<TcpConnection> conn_;
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
};

class UdpSocket final : public PacketStream {
 public:
  UdpSocket(std::shared_ptr<Core> core, std::shared_ptr<UdpSocketState> state, uint16_t port,
            NetAddr local)
      : core_(std::move(core)), state_(std::move(state)), port_(port), local_(std::move(local)) {}
  ~UdpSocket() override { Close(); }

  Result<Packet> ReadPacket() override {
    std::unique_lock lock(core_->mutex());
    while (true) {
      // Checked before the queue, so datagrams still queued when the socket closes are not handed
      // out.
      if (state_->closed) return Fail(kErrClosed);
      if (!state_->queue.empty()) {
        Packet packet = std::move(state_->queue.front());
        state_->queue.pop_front();
        return packet;
      }
      if (Now() >= state_->read_deadline) return Fail(kErrTimeout);
      state_->changed.WaitOnce(lock, state_->read_deadline);
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (!to.IsEndpoint()) return Fail("the stack sends only to IP addresses, not to {}", to);
    // Looked at once and without the lock, which the atomic allows: sending a datagram never waits
    // for room in the queue.
    if (Now() >= write_deadline_.load()) return Fail(kErrTimeout);
    // An IPv4-mapped IPv6 address becomes plain IPv4, so that the remembered peer compares equal
    // to the source address of its replies.
    return core_->SendUdpFrom(port_, payload, to.endpoint().Unmap(), *state_);
  }

  void Close() override {
    // Only the first Close may reach the Core, which closes by port number: by the second, the
    // port could belong to another socket.
    if (!closed_.exchange(true)) core_->CloseUdp(port_);
  }

  void SetReadDeadline(TimePoint deadline) override {
    std::lock_guard lock(core_->mutex());
    state_->read_deadline = deadline;
    state_->changed.NotifyAll();
  }
  void SetWriteDeadline(TimePoint deadline) override { write_deadline_ = deadline; }
  NetAddr LocalAddr() const override { return local_; }

 private:
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<UdpSocketState> state_;
  const uint16_t port_;
  const NetAddr local_;
  std::atomic<TimePoint> write_deadline_ = kNoDeadline;
  std::atomic<bool> closed_ = false;
};

// Whether a datagram of this family can carry a message of `size` bytes, in fragments or not: the
// length fields of the IPv4 header and of IPv6's payload have sixteen bits.
bool FitsDatagram(const IpAddr& family, size_t size) {
  // With the 20-byte IPv4 header and the 8 bytes of UDP's, a payload of 65507 bytes is the longest
  // that fits; for IPv6, whose header isn't counted in its length field, it is 65527.
  return (family.Is4() ? IpHeaderSize(family) : 0) + size <= 65535;
}

// An MTU in the options overrides the device's, and 0 asks the device. Either is brought into
// range: 100 becomes 576, and 70000 becomes 65535.
size_t ChooseMtu(const PacketDevice& device, const StackOptions& options) {
  const size_t mtu = options.mtu != 0 ? options.mtu : device.Mtu();
  return std::clamp<size_t>(mtu, 576, 65535);
}

// Members are initialised in the order they are declared, and mtu_ and reassembler_ read device_
// and options_, so those two must stay declared ahead of them.
Core::Core(PacketDevicePtr device, StackOptions options)
    : device_(std::move(device)),
      options_(std::move(options)),
      mtu_(ChooseMtu(*device_, options_)),
      ping_identifier_(static_cast<uint16_t>(platform::FastRandom())),
      fragment_identification_(static_cast<uint32_t>(platform::FastRandom())),
      reassembler_(options_.reassembly_bytes, options_.reassembly_timeout) {
  for (const IpAddr& addr : options_.addresses) {
    const IpAddr plain = addr.Unmap();
    // The first address of a family is the one used; a second of the same family is ignored.
    // Unmapped first, an IPv4-mapped address counts as IPv4.
    if (plain.Is4() && !own4_.IsValid()) own4_ = plain;
    if (plain.Is6() && !own6_.IsValid()) own6_ = plain;
  }
}

// The timers run beside the reader, which holds the stack's lock for a batch of packets at a time:
// on any other loop each tick could stop that loop, and every task on it, until the batch was done.
void Core::Begin() {
  tasks_.Spawn(
      [this] {
        tasks_.Spawn([this] { TickLoop(); });
        ReadLoop();
      },
      Placement::kNextLoop);
  // Without a writer, packets would pile up and Shutdown would sit out its whole drain time:
  // marking it gone makes Queue discard them, and setting the event lets Shutdown go on.
  if (!tasks_.Spawn([this] { WriteLoop(); }, Placement::kNextLoop)) {
    std::lock_guard lock(queue_mutex_);
    writer_gone_ = true;
    writer_done_.Set();
  }
}

void Core::Shutdown() {
  Outbox out;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Set under the same lock that empties the maps, so that no dial, socket or incoming SYN can
    // add an entry afterwards.
    closed_ = true;
    // Reset, not closed: their readers closed nothing, and a relay takes a stream closed on its
    // own side for an orderly end, which would hand a download cut short on as whole.
    for (auto& [key, conn] : connections_) conn->Abort(Error(kErrConnectionReset), out);
    connections_.clear();
    handshakes_.clear();
    for (auto& [port, socket] : udp_) {
      socket->closed = true;
      socket->changed.NotifyAll();
    }
    udp_.clear();
    // Woken but not erased: each Ping removes its own entry when it returns.
    for (auto& [id, ping] : pings_) ping->answered.Set();
  }
  Flush(out);
  {
    std::lock_guard lock(queue_mutex_);
    // Comes after the resets are queued. The writer leaves only when it finds the queue empty, so
    // they are written before it stops.
    writer_stopping_ = true;
    queue_changed_.NotifyAll();
  }
  // What the connections still had to say, their last segments and the resets, goes out before
  // the device closes; a device that takes nothing for that long is closed under the writer, which
  // wakes it.
  (void)writer_done_.Wait(Context().WithTimeout(kDrainTime));
  device_->Close();
  tasks_.Close();
}

bool Core::IsOwn(const IpAddr& addr) const { return addr == own4_ || addr == own6_; }

IpAddr Core::OwnAddress(const IpAddr& peer) const { return peer.Is4() ? own4_ : own6_; }

// Succeeds once the packet is handed to the queue, even if the writer has gone and it is discarded
// there.
Status Core::Send(Buffer packet) {
  Outbox out;
  out.packets.push_back(std::move(packet));
  Flush(out);
  return {};
}

// Each datagram that has to be cut takes the next identification, by which the receiver tells its
// fragments from those of another.
Status Core::SendDatagram(Buffer packet) {
  if (packet.size() <= mtu_) return Send(std::move(packet));
  Outbox out;
  out.packets = Fragment(packet.view(), mtu_, fragment_identification_++);
  Flush(out);
  return {};
}

// The writer waits only for an empty queue, so whoever queued behind others leaves the wake-up to
// the one who found it empty.
bool Core::Queue(Outbox& out) {
  if (out.packets.empty()) return false;
  bool wake = false;
  std::lock_guard lock(queue_mutex_);
  if (!writer_gone_) {
    // Read before the packets are added. A caller that gets true must wake the writer: those who
    // queue after it find the queue filled, get false and wake no one, so a lost wake-up would
    // leave all their packets lying.
    wake = queue_.empty();
    for (Buffer& packet : out.packets) queue_.push_back(std::move(packet));
  }
  // Emptied even when the writer has gone, so the Outbox can be used again and the packets are
  // dropped.
  out.packets.clear();
  return wake;
}

// The device is written on a loop of its own, so that building packets and writing them, which
// costs the system as much again, go on at once.
void Core::WriteLoop() {
  std::vector<Buffer> batch;
  std::unique_lock lock(queue_mutex_);
  while (true) {
    while (queue_.empty() && !writer_stopping_) queue_changed_.WaitOnce(lock, kNoDeadline);
    // An empty queue here means the writer was asked to stop; with packets left it goes round once
    // more first.
    if (queue_.empty()) break;
    // The batch is empty at this point, so the swap leaves an empty queue and passes the old
    // vector's storage back for reuse. Packets queued during the write form the next batch.
    batch.swap(queue_);
    lock.unlock();
    packets_out_ += batch.size();
    (void)device_->WriteOwnedPackets(batch);
    // Frees the buffers before the lock is taken again, and keeps the next swap from putting
    // written packets back in the queue.
    batch.clear();
    lock.lock();
  }
  // Still under the lock that saw the queue empty, so no packet can slip in between that look and
  // the flag.
  writer_gone_ = true;
  writer_done_.Set();
}

// The lock is taken once a batch has been parsed: the QUIC loop and the relays wait on it, and
// parsing, checksums above all, is much of what the reader does.
void Core::ReadLoop() {
  std::vector<Buffer> packets(kReadBatch);
  std::vector<Arrival> arrivals(kReadBatch);
  while (true) {
    const Result<size_t> count = device_->ReadPackets(packets);
    // The loop's only way out: it runs until the device's read fails, closed stack or not.
    if (!count) return;
    packets_in_ += *count;
    for (size_t i = 0; i < *count; ++i) Parse(packets[i].view(), arrivals[i]);
    Outbox out;
    Later later;
    // Holds shared pointers, since a connection that Settle has already removed from the map must
    // still be there to be notified.
    std::vector<std::shared_ptr<TcpConnection>> changed;
    bool wake_writer = false;
    {
      std::lock_guard lock(mutex_);
      const TimePoint now = Now();
      for (size_t i = 0; i < *count; ++i) {
        // A closed stack knows no connection: a peer that asks for one, or that had one, is told
        // so while the device is still there to carry it, rather than left to its own time-out.
        if (!closed_) {
          Handle(arrivals[i], now, out, later);
        } else if (arrivals[i].kind == Arrival::Kind::kTcp) {
          Reject(arrivals[i].ip, arrivals[i].tcp, out);
        }
      }
      // Done after the whole batch and not for each segment, so that a connection's acknowledgment
      // takes in all that the batch brought it.
      for (auto& conn : touched_) {
        conn->AcknowledgeReceived(now, out);
        if (conn->TakeNotification()) changed.push_back(std::move(conn));
      }
      touched_.clear();
      wake_writer = Queue(out);
    }
    // The writer, and the readers and writers woken, find the lock free.
    if (wake_writer) WakeWriter();
    for (const auto& conn : changed) conn->changed.NotifyAll();
    for (size_t i = 0; i < *count; ++i) packets[i] = Buffer();
    // Run without the lock, since a handler may dial, write or drop a stream, each of which may
    // lock it. They run on the reader's own task, so a slow handler holds up the next batch.
    for (auto& call : later.calls) call();
    // A device that always has packets never makes this wait: the timers beside it get their turn.
    YieldOccasionally();
  }
}

void Core::TickLoop() {
  // Ends when the task group's context is cancelled and Sleep gives false.
  while (Sleep(tasks_.context(), kTick)) {
    Outbox out;
    bool wake_writer = false;
    {
      std::lock_guard lock(mutex_);
      const TimePoint now = Now();
      // Collected first and run after: Settle can erase from connections_, which would break the
      // iteration over it.
      std::vector<std::shared_ptr<TcpConnection>> due;
      for (const auto& [key, conn] : connections_) {
        if (conn->next_timer() <= now) due.push_back(conn);
      }
      for (const auto& conn : due) {
        conn->OnTimer(now, out);
        Settle(conn);
      }
      // Looking through the fragments once a second is enough; a datagram can outstay its timeout
      // by about that long.
      if (now >= next_expiry_) {
        reassembler_.Expire(now);
        next_expiry_ = now + std::chrono::seconds(1);
      }
      wake_writer = Queue(out);
    }
    if (wake_writer) WakeWriter();
  }
}

// To be called after anything that may have changed a connection's state; calling it again does no
// harm.
void Core::Settle(const std::shared_ptr<TcpConnection>& conn) {
  if (conn->state() != TcpConnection::State::kSynReceived) handshakes_.erase(conn.get());
  if (conn->state() != TcpConnection::State::kClosed) return;
  const auto it = connections_.find({conn->local(), conn->remote()});
  // The same pair of addresses may belong to a newer connection by now, as when a SYN replaced one
  // in TIME-WAIT. A stream of the old one must not remove the new one's entry.
  if (it != connections_.end() && it->second == conn) {
    retransmitted_closed_ += conn->retransmitted();
    connections_.erase(it);
  }
}

void Core::Handle(Arrival& arrival, TimePoint now, Outbox& out, Later& later) {
  // Declared out here because the arrival's parsed parts refer to its bytes, which have to last
  // until the handlers below return.
  std::optional<Buffer> whole;
  if (arrival.kind == Arrival::Kind::kFragment) {
    whole = reassembler_.Add(arrival.ip, now);
    // Not counted here: the reassembler counts the fragments it drops, and one that is only
    // waiting for the rest is no drop.
    if (!whole) return;
    Result<IpPacket> ip = Rejoined(arrival.ip, whole->view());
    if (!ip) {
      ++dropped_;
      return;
    }
    arrival.ip = *ip;
    // Replaces kFragment by the kind of the whole datagram, on which the switch below then acts.
    ParseTransport(arrival);
  }
  switch (arrival.kind) {
    case Arrival::Kind::kTcp:
      return HandleTcp(arrival.ip, arrival.tcp, now, out, later);
    case Arrival::Kind::kUdp:
      return HandleUdp(arrival.ip, arrival.udp, later);
    case Arrival::Kind::kIcmp:
      return HandleIcmp(arrival.ip, arrival.icmp, later);
    case Arrival::Kind::kDropped:
    case Arrival::Kind::kFragment:
      ++dropped_;
  }
}

// Answers in the name of the address the peer wrote to, with a reset it will accept. A reset is
// never answered with another, or two ends could go on resetting each other.
void Core::Reject(const IpPacket& ip, const TcpSegment& segment, Outbox& out) {
  if (segment.Has(kTcpRst)) return;
  TcpSegment spec{.source_port = segment.destination_port, .destination_port = segment.source_port};
  if (segment.Has(kTcpAck)) {
    // The peer expects its acknowledged number next, so a segment with ack 77 gets a reset with
    // seq 77.
    spec.seq = segment.ack;
    spec.flags = kTcpRst;
  } else {
    // With no acknowledgment to go by, the reset acknowledges all the segment took up, SYN and FIN
    // counting one each: a bare SYN with seq 1000 is answered with ack 1001. The sum wraps at 32
    // bits, as sequence numbers do.
    spec.ack = segment.seq + static_cast<uint32_t>(segment.payload.size()) +
               (segment.Has(kTcpSyn) ? 1 : 0) + (segment.Has(kTcpFin) ? 1 : 0);
    spec.flags = kTcpRst | kTcpAck;
  }
  out.packets.push_back(BuildTcp(ip.destination, ip.source, spec, {}));
}

// Called under the lock, and only for a pair of addresses not in the map: emplace would keep the
// old entry, and the new connection would get neither segments nor timers.
std::shared_ptr<TcpConnection> Core::NewConnection(const AddrPort& local, const AddrPort& remote) {
  const TcpConfig config{.receive_buffer = options_.tcp_receive_buffer,
                         .send_buffer = options_.tcp_send_buffer,
                         .mtu = mtu_,
                         .segment_limit = std::min<size_t>(device_->SegmentLimit(), 65535),
                         .keepalive_idle = options_.keepalive_idle,
                         .keepalive_interval = options_.keepalive_interval,
                         .keepalive_count = options_.keepalive_count};
  auto conn = std::make_shared<TcpConnection>(config, local, remote);
  connections_.emplace(FlowKey{local, remote}, conn);
  return conn;
}

// The call is put off until the lock is free also because ~TcpStream takes that lock: a stream
// dropped while it was held would deadlock.
void Core::Accept(const std::shared_ptr<TcpConnection>& conn, Later& later) {
  auto stream = std::make_shared<TcpStream>(shared_from_this(), conn);
  later.calls.push_back([accept = options_.accept_tcp, stream = std::move(stream)]() mutable {
    // Without a task for it, the connection is dropped, which resets it.
    (void)Spawn([accept, stream = std::move(stream)] { accept(stream); }, Placement::kNextLoop);
  });
}

void Core::HandleTcp(const IpPacket& ip, const TcpSegment& segment, TimePoint now, Outbox& out,
                     Later& later) {
  const AddrPort local{ip.destination, segment.destination_port};
  const AddrPort remote{ip.source, segment.source_port};
  const auto it = connections_.find({local, remote});
  if (it != connections_.end()) {
    // A copy of the pointer, since Settle may erase the map's entry while the connection is still
    // in use here.
    const std::shared_ptr<TcpConnection> conn = it->second;
    // A new SYN for a connection in its last wait starts afresh.
    if (conn->state() == TcpConnection::State::kTimeWait && segment.Has(kTcpSyn) &&
        !segment.Has(kTcpAck)) {
      // Falls through to the checks for a new connection, so this SYN is still subject to the
      // limits.
      connections_.erase(it);
    } else {
      // Asked before Input, which may complete the handshake, after which Settle takes the
      // connection out of the set. So Accept runs once for each connection, and never for a
      // dialled one, which isn't in the set.
      const bool was_handshake = handshakes_.contains(conn.get());
      conn->Input(segment, now, out);
      // Looks only at the last entry, which keeps a run of segments for one connection to one
      // entry; connections whose segments alternate can appear several times.
      if (touched_.empty() || touched_.back() != conn) touched_.push_back(conn);
      if (was_handshake && conn->established()) Accept(conn, later);
      Settle(conn);
      return;
    }
  }
  const bool syn = segment.Has(kTcpSyn) && !segment.Has(kTcpAck) && !segment.Has(kTcpRst);
  // The stack's own addresses accept no TCP, and max_tcp_connections counts dialled connections as
  // well. What is refused gets a reset, so that the peer fails at once instead of sending its SYN
  // again.
  if (!syn || IsOwn(ip.destination) || !options_.accept_tcp || ip.destination.IsMulticast() ||
      ip.source.IsMulticast() || connections_.size() >= options_.max_tcp_connections ||
      handshakes_.size() >= options_.max_tcp_handshakes) {
    if (!syn && segment.Has(kTcpRst)) return;
    if (syn || !segment.Has(kTcpRst)) ++dropped_;
    Reject(ip, segment, out);
    return;
  }
  const auto conn = NewConnection(local, remote);
  conn->AcceptSyn(segment, now, out);
  handshakes_.insert(conn.get());
}

void Core::HandleUdp(const IpPacket& ip, const UdpDatagramView& datagram, Later& later) {
  const AddrPort source{ip.source, datagram.source_port};
  // Datagrams to the stack's own address go to a socket by port; those to any other address go to
  // handle_udp below.
  if (IsOwn(ip.destination)) {
    const auto it = udp_.find(datagram.destination_port);
    if (it == udp_.end()) {
      ++dropped_;
      return;
    }
    UdpSocketState& socket = *it->second;
    // Address and port must both match: a socket that wrote only to port 53 of a host takes
    // replies from there and drops those from its port 54. With a full queue the newcomer is
    // dropped and what was queued stays.
    if ((!options_.udp_endpoint_independent && !socket.peers.contains(source)) ||
        socket.queue.size() >= options_.udp_queue) {
      ++dropped_;
      return;
    }
    socket.queue.push_back({Buffer::CopyOf(datagram.payload), source});
    socket.changed.NotifyAll();
    return;
  }
  if (!options_.handle_udp) {
    ++dropped_;
    return;
  }
  later.calls.push_back(
      [this, datagram = UdpDatagram{Buffer::CopyOf(datagram.payload),
                                    source,
                                    {ip.destination, datagram.destination_port}}]() mutable {
        options_.handle_udp(std::move(datagram));
      });
}

void Core::HandleIcmp(const IpPacket& ip, const IcmpEcho& echo, Later& later) {
  if (!echo.request) {
    // Built as in Ping: identifier 9 and sequence 3 give 9 * 65536 + 3 = 589827. A late reply
    // finds no entry, since Ping erases its own on return.
    const auto it = pings_.find(uint32_t{echo.identifier} << 16 | echo.sequence);
    if (it != pings_.end() && IsOwn(ip.destination)) it->second->answered.Set();
    return;
  }
  later.calls.push_back(
      [this, request = EchoRequest{ip.source, ip.destination, echo.identifier, echo.sequence,
                                   Buffer::CopyOf(echo.payload)}]() mutable {
        // Requests to any address are answered in that address's name unless a handler decides
        // otherwise. After another verdict nothing is sent here, and WriteEchoReply can still
        // answer later.
        const EchoVerdict verdict =
            options_.handle_echo ? options_.handle_echo(request) : EchoVerdict::kAnswer;
        if (verdict == EchoVerdict::kAnswer) (void)WriteEchoReply(request);
      });
}

Result<StreamPtr> Core::DialTcp(const Context& ctx, const AddrPort& target) {
  const AddrPort to = target.Unmap();
  if (!to.IsValid() || to.port == 0) return Fail("the stack can't dial {}", to);
  std::shared_ptr<TcpConnection> conn;
  Outbox out;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    const IpAddr own = OwnAddress(to.addr);
    if (!own.IsValid()) return Fail(kErrNetworkUnreachable);
    if (connections_.size() >= options_.max_tcp_connections) return Fail(kErrAddressNotAvailable);
    // Only the full pair of addresses has to be free, so a local port in use towards one
    // destination can serve another. After 64 random tries that all collide, the dial gives up.
    for (int attempt = 0; attempt < 64 && !conn; ++attempt) {
      const AddrPort local{
          own,
          static_cast<uint16_t>(kFirstEphemeral + platform::RandomBelow(65536 - kFirstEphemeral))};
      if (!connections_.contains({local, to})) conn = NewConnection(local, to);
    }
    if (!conn) return Fail(kErrAddressNotAvailable);
    conn->Connect(Now(), out);
  }
  Flush(out);
  // From here on the stream owns the attempt: an early return destroys it, which aborts the
  // connection. It must stay declared before the lock, so that the lock is released first;
  // ~TcpStream takes it again.
  auto stream = std::make_shared<TcpStream>(shared_from_this(), conn);
  std::unique_lock lock(mutex_);
  // Cancelling only wakes the loop, which then finds the reason through ctx.Check.
  const CancelHook hook(ctx, [&conn] { conn->changed.NotifyAll(); });
  while (!conn->opened() && !conn->failure()) {
    if (closed_) return Fail(kErrClosed);
    if (const Status done = ctx.Check(); !done) return Fail(done.error());
    conn->changed.WaitOnce(lock, ctx.deadline());
  }
  // A connection that opened and was reset before this task woke is still the caller's: its
  // bytes and then its end are read from the stream, as from a socket.
  if (!conn->opened()) return Fail(*conn->failure());
  return StreamPtr(std::move(stream));
}

Result<PacketStreamPtr> Core::ListenUdp(uint16_t port) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrClosed);
  if (!own4_.IsValid() && !own6_.IsValid()) return Fail("the stack has no address of its own");
  // Port 0 asks for a random free one, tried up to 256 times; a given port must be free.
  if (port == 0) {
    for (int attempt = 0; attempt < 256 && port == 0; ++attempt) {
      const auto candidate =
          static_cast<uint16_t>(kFirstEphemeral + platform::RandomBelow(65536 - kFirstEphemeral));
      if (!udp_.contains(candidate)) port = candidate;
    }
    if (port == 0) return Fail(kErrAddressNotAvailable);
  } else if (udp_.contains(port)) {
    return Fail(kErrAddressInUse);
  }
  auto state = std::make_shared<UdpSocketState>();
  udp_.emplace(port, state);
  // Only what LocalAddr reports: with both families configured it names the IPv4 address, though
  // the socket sends and receives over IPv6 too.
  const AddrPort local{own4_.IsValid() ? own4_ : own6_, port};
  return PacketStreamPtr(std::make_shared<UdpSocket>(shared_from_this(), state, port, local));
}

Status Core::SendUdpFrom(uint16_t port, ByteView payload, const AddrPort& to,
                         UdpSocketState& socket) {
  IpAddr own;
  {
    std::lock_guard lock(mutex_);
    if (socket.closed) return Fail(kErrClosed);
    own = OwnAddress(to.addr);
    if (!own.IsValid()) return Fail(kErrNetworkUnreachable);
    // Remembered before the datagram goes out, so that the reply can't arrive ahead of the entry
    // that lets it in.
    if (!options_.udp_endpoint_independent && !socket.peers.contains(to)) {
      if (socket.peer_order.size() >= kMaxUdpPeers) {
        // The peer first written to longest ago goes, even if written to since: writing again
        // doesn't move it back. The 4097th peer pushes out the first.
        socket.peers.erase(socket.peer_order.front());
        socket.peer_order.pop_front();
      }
      socket.peers.insert(to);
      socket.peer_order.push_back(to);
    }
  }
  return WriteUdp(payload, {own, port}, to);
}

void Core::CloseUdp(uint16_t port) {
  std::lock_guard lock(mutex_);
  const auto it = udp_.find(port);
  if (it == udp_.end()) return;
  it->second->closed = true;
  it->second->changed.NotifyAll();
  udp_.erase(it);
}

// The source needn't be the stack's own address: a reply to a datagram from handle_udp goes out
// from the address its sender wrote to. Both ends are unmapped first, so that mapped and plain
// IPv4 count as one family.
Status Core::WriteUdp(ByteView payload, const AddrPort& from, const AddrPort& to) {
  const AddrPort source = from.Unmap();
  const AddrPort destination = to.Unmap();
  if (source.addr.Is4() != destination.addr.Is4() || !source.IsValid()) {
    return Fail("a datagram from {} can't go to {}", source, destination);
  }
  // The 8 is the UDP header's size. The limit is the datagram's and not the MTU, past which
  // SendDatagram cuts it into fragments.
  if (!FitsDatagram(source.addr, 8 + payload.size())) return Fail(kErrMessageTooLong);
  return SendDatagram(BuildUdp(source, destination, payload));
}

// Swaps the request's addresses and hands back its identifier, sequence and payload unchanged, by
// which the sender recognises its reply.
Status Core::WriteEchoReply(const EchoRequest& request) {
  if (request.source.Is4() != request.destination.Is4()) return Fail("mixed address families");
  if (!FitsDatagram(request.source, 8 + request.payload.size())) return Fail(kErrMessageTooLong);
  return SendDatagram(BuildIcmpEcho(request.destination, request.source,
                                    {.request = false,
                                     .identifier = request.identifier,
                                     .sequence = request.sequence,
                                     .payload = request.payload.view()}));
}

Result<Duration> Core::Ping(const Context& ctx, const IpAddr& target, size_t size) {
  const IpAddr to = target.Unmap();
  auto state = std::make_shared<PingState>();
  uint32_t key;
  IpAddr own;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    own = OwnAddress(to);
    if (!own.IsValid()) return Fail(kErrNetworkUnreachable);
    // The identifier stays the same for the life of the stack and the sequence tells pings apart;
    // it has 16 bits, so it comes round after 65536 of them.
    key = uint32_t{ping_identifier_} << 16 | ++ping_sequence_;
    pings_[key] = state;
  }
  if (IpHeaderSize(to) + 8 + size > mtu_) return Fail(kErrMessageTooLong);
  Bytes payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i);
  const TimePoint sent = Now();
  (void)Send(BuildIcmpEcho(own, to,
                           {.request = true,
                            .identifier = static_cast<uint16_t>(key >> 16),
                            .sequence = static_cast<uint16_t>(key),
                            .payload = payload}));
  const Status answered = state->answered.Wait(ctx);
  // Taken before the lock, so that waiting for it doesn't count as round-trip time.
  const Duration elapsed = Now() - sent;
  std::lock_guard lock(mutex_);
  pings_.erase(key);
  if (!answered) return Fail(answered.error());
  // Shutdown sets the event as well, so being woken isn't yet an answer.
  if (closed_) return Fail(kErrClosed);
  return elapsed;
}

// A consistent view of the maps, under the lock; the packet counters move on without it.
StackStats Core::Stats() const {
  std::lock_guard lock(mutex_);
  StackStats stats;
  stats.tcp_connections = connections_.size();
  stats.udp_sockets = udp_.size();
  stats.retransmitted = retransmitted_closed_;
  for (const auto& [key, conn] : connections_) {
    stats.buffered_bytes += conn->buffered_bytes();
    stats.retransmitted += conn->retransmitted();
  }
  for (const auto& [port, socket] : udp_) {
    for (const Packet& packet : socket->queue) stats.buffered_bytes += packet.data.size();
  }
  stats.reassembling_bytes = reassembler_.bytes();
  // Bytes under reassembly are reported on their own and are part of the buffered total too.
  stats.buffered_bytes += stats.reassembling_bytes;
  stats.packets_in = packets_in_;
  stats.packets_out = packets_out_;
  stats.dropped = dropped_ + reassembler_.dropped();
  return stats;
}

// Streams and sockets hold the Core and not this handle, so they don't keep the handle alive.
class StackImpl final : public Stack {
 public:
  explicit StackImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Result<StreamPtr> DialTcp(const Context& ctx, const AddrPort& to) override {
    return core_->DialTcp(ctx, to);
  }
  Result<PacketStreamPtr> ListenUdp(uint16_t port) override { return core_->ListenUdp(port); }
  Result<Duration> Ping(const Context& ctx, const IpAddr& to, size_t size) override {
    return core_->Ping(ctx, to, size);
  }
  Status WriteUdp(ByteView payload, const AddrPort& from, const AddrPort& to) override {
    return core_->WriteUdp(payload, from, to);
  }
  Status WriteEchoReply(const EchoRequest& request) override {
    return core_->WriteEchoReply(request);
  }
  StackStats Stats() const override { return core_->Stats(); }
  void Close() override { core_->Shutdown(); }

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace

// The options are checked before any task starts, so a refusal leaves nothing running. The Core is
// put in its shared_ptr before Begin, since the reader may accept a connection at once.
Result<std::shared_ptr<Stack>> Stack::Start(PacketDevicePtr device, StackOptions options) {
  if (!device) return Fail("the stack needs a device");
  if (options.addresses.size() > 2) return Fail("the stack has at most one address of each family");
  for (const IpAddr& addr : options.addresses) {
    if (!addr.IsValid() || addr.IsUnspecified())
      return Fail("the stack can't have address {}", addr);
  }
  if (options.tcp_receive_buffer < 4096 || options.tcp_send_buffer < 4096) {
    return Fail("the TCP buffers need at least 4096 bytes");
  }
  auto core = std::make_shared<Core>(std::move(device), std::move(options));
  core->Begin();
  return std::shared_ptr<Stack>(MakeClosable<StackImpl>(std::move(core)));
}

}  // namespace kestrune::ipstack
