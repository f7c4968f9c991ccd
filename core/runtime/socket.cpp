#include "core/runtime/socket.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "core/runtime/waitable_socket.h"
#include "platform/splice_pipe.h"
#include "platform/thread_end.h"

namespace kestrune {
namespace {

using internal::WaitableSocket;
using platform::SocketHandle;
using platform::SocketKind;
using platform::SocketResult;
using SocketPtr = std::shared_ptr<WaitableSocket>;

constexpr auto kRead = WaitableSocket::kRead;
constexpr auto kWrite = WaitableSocket::kWrite;
constexpr size_t kLargestDatagram = 65536;
constexpr size_t kBulkRead = 4096;

template <typename Interface>
class OverSocket : public Interface {
 public:
  explicit OverSocket(SocketPtr socket) : socket_(std::move(socket)) {}
  // Here and now, though the reactor may hold the socket a moment longer.
  ~OverSocket() override { socket_->Close(); }

  void Close() override { socket_->Close(); }
  void SetReadDeadline(TimePoint deadline) override { socket_->SetDeadline(kRead, deadline); }
  void SetWriteDeadline(TimePoint deadline) override { socket_->SetDeadline(kWrite, deadline); }
  NetAddr LocalAddr() const override { return socket_->LocalAddress(); }

 protected:
  const SocketPtr socket_;
};

class StreamSocket final : public OverSocket<SocketStream> {
 public:
  // A connection that this end has just opened has nothing to read yet: its first wait for input
  // goes straight to the reactor, which sees bytes that came meanwhile all the same. One that a
  // listener has just given mostly has its peer's first bytes already, so its first wait takes
  // them on trust rather than asking the system; a Read that finds none gives no bytes.
  enum class Opened { kAccepted, kDialed };
  StreamSocket(SocketPtr socket, NetAddr remote, Opened opened, bool connect_deferred = false)
      : OverSocket(std::move(socket)),
        remote_(std::move(remote)),
        connect_deferred_(connect_deferred),
        input_(opened == Opened::kDialed ? Input::kDrained : Input::kExpected) {}

  Result<size_t> Read(MutableBytes buffer) override {
    if (buffer.empty()) return 0;
    TRY(BeforeReading());
    // The reactor's word can be stale. A caller that waited without a buffer then gets no bytes,
    // rather than being left to wait with one.
    const bool may_wait = std::exchange(input_, Input::kUnknown) != Input::kWaiting;
    bool stale = false;
    const size_t count = TRY(socket_->Perform(kRead, [&](SocketHandle fd) {
      const SocketResult result = platform::Receive(fd, buffer);
      stale = result.would_block && !may_wait;
      return stale ? SocketResult() : result;
    }));
    if (count == 0 && !stale) return Fail(kErrEof);
    if (count < buffer.size()) {
      input_ = Input::kDrained;
    } else if (count >= kBulkRead) {
      input_ = Input::kFlowing;
    }
    return count;
  }

  Status WaitReadable() override {
    TRY(BeforeReading());
    if (input_ == Input::kUnknown) {
      // The system tells of an error only once, so keep it for a Read that follows.
      std::error_code error;
      // It looks before the reactor watches and once more as it starts to; after that, the
      // reactor's word that input has come is taken.
      TRY(socket_->Perform(kRead, [&, looks = 0](SocketHandle fd) mutable {
        const SocketResult probe = looks++ < 2 ? platform::Probe(fd) : SocketResult();
        error = probe.error;
        return SocketResult{.would_block = probe.would_block};
      }));
      read_error_ = error;
    } else if (input_ == Input::kDrained) {
      TRY(socket_->Wait(kRead));
    }
    input_ = Input::kWaiting;
    return {};
  }

  Status Write(ByteView bytes) override { return WriteParts({&bytes, 1}); }

  Status WriteParts(std::span<const ByteView> parts) override {
    connect_deferred_.store(false, std::memory_order_relaxed);
    while (!parts.empty()) {
      size_t sent = TRY(Send(parts));
      for (; !parts.empty() && sent >= parts[0].size(); parts = parts.subspan(1)) {
        sent -= parts[0].size();
      }
      if (sent == 0) continue;
      for (ByteView rest = parts[0].subspan(sent); !rest.empty(); rest = rest.subspan(sent)) {
        sent = TRY(Send({&rest, 1}));
      }
      parts = parts.subspan(1);
    }
    return {};
  }

  Status CloseWrite() override {
    TRY(ConnectIfDeferred());
    TRY(socket_->Perform(kWrite, platform::ShutdownSend));
    return {};
  }

  bool Drained() const override { return input_ == Input::kDrained; }

  // Only once a read has used up what the system held does WaitReadable go to the reactor.
  bool ResumeWhenReadable(Resumable& reader) override {
    if (!Drained() || read_error_ || HandshakePending()) return false;
    return socket_->ResumeWhenReady(kRead, reader);
  }

  NetAddr RemoteAddr() const override { return remote_; }
  bool HandshakePending() const override { return connect_deferred_; }
  SocketHandle handle() const override { return socket_->handle(); }
  void Abort() override { socket_->Close(/*reset=*/true); }
  // A write that waits for room is taken a piece at a time, each as the path drains what went
  // before it.
  TimePoint LastSent() override { return last_sent_.load(std::memory_order_relaxed); }

  // A local socket's peer has no address.
  bool CanSplice() const override { return remote_.IsEndpoint(); }

  Result<size_t> ReadInto(platform::SplicePipe& pipe, size_t most, size_t each) override {
    TRY(BeforeReading());
    // What the system holds is unknown again afterwards, unless it was seen to hold no more.
    input_ = Input::kUnknown;
    bool refused = false;
    bool drained = false;
    const Result<size_t> count = socket_->Perform(kRead, [&](SocketHandle fd) {
      SocketResult result = pipe.Fill(fd, std::min(each, most));
      refused = result.error == std::errc::invalid_argument;
      drained = result.count > 0 && result.count < std::min(each, most);
      if (drained || result.count == 0) return result;
      while (result.count < most) {
        const size_t asked = std::min(each, most - result.count);
        const SocketResult more = pipe.Fill(fd, asked);
        result.count += more.count;
        if (more.count == asked) continue;
        // A full pipe gives less, or would block, as an empty socket does: only the socket can
        // say which it was. The end is read again by the next call.
        const bool ended = more.error || (more.count == 0 && !more.would_block);
        const SocketResult probe = ended ? more : platform::Probe(fd);
        // The system tells of an error only once, so it is kept for the next call.
        read_error_ = probe.error;
        drained = probe.would_block;
        break;
      }
      return result;
    });
    if (!count) return refused ? Fail(kErrUnsupported) : Fail(count.error());
    if (*count == 0) return Fail(kErrEof);
    if (drained) input_ = Input::kDrained;
    return count;
  }

  Result<size_t> ReadRuns(MutableBytes buffer, size_t each) override {
    buffer = buffer.first(std::min(buffer.size(), each * platform::kMostReadsInARun));
    TRY(BeforeReading());
    input_ = Input::kUnknown;
    const size_t count = TRY(socket_->Perform(
        kRead, [&](SocketHandle fd) { return platform::ReceiveRuns(fd, buffer, each); }));
    if (count == 0) return Fail(kErrEof);
    // Runs stop short only where the socket was seen to hold no more.
    input_ = count < buffer.size() ? Input::kDrained : Input::kFlowing;
    return count;
  }

  Status WriteFrom(platform::SplicePipe& pipe) override {
    connect_deferred_.store(false, std::memory_order_relaxed);
    while (pipe.held() > 0) {
      TRY(socket_->Perform(kWrite, [&](SocketHandle fd) { return pipe.Drain(fd); }));
    }
    return {};
  }

 private:
  // What the last call showed. After a short read, asking the system again would be wasted. So
  // would asking after a large read that filled its buffer: more is nearly always there.
  enum class Input { kUnknown, kExpected, kDrained, kFlowing, kWaiting };

  Result<size_t> Send(std::span<const ByteView> parts) {
    const size_t sent =
        TRY(socket_->Perform(kWrite, [&](SocketHandle fd) { return platform::Send(fd, parts); }));
    if (sent > 0) last_sent_.store(Now(), std::memory_order_relaxed);
    return sent;
  }

  // A peer that speaks first would wait for ever on a fast-open socket that nobody writes to.
  Status ConnectIfDeferred() { return HandshakePending() ? Write({}) : Status(); }

  Status BeforeReading() {
    if (read_error_) return Fail(Error::FromSystem(read_error_));
    return ConnectIfDeferred();
  }

  const NetAddr remote_;
  std::atomic<bool> connect_deferred_;
  Input input_;
  std::error_code read_error_;
  std::atomic<TimePoint> last_sent_{};
};

class Listener final : public StreamListener {
 public:
  // What connects to a listener are programs and clients, which keep their window shut while they
  // pause: the system would take such a one for gone after the keep-alive's bound, so their
  // connections are held to it only where they answer nothing (see WaitableSocket).
  Listener(SocketPtr socket, NetAddr addr)
      : socket_(std::move(socket)),
        addr_(std::move(addr)),
        // A connection to a port bound to one address is to that address: no need to ask.
        accepted_at_(addr_.IsEndpoint() && !addr_.endpoint().addr.IsUnspecified() ? addr_.endpoint()
                                                                                  : AddrPort()),
        patience_(platform::SilentPeerBound(socket_->handle())) {}
  ~Listener() override { Close(); }

  Result<StreamPtr> Accept() override {
    SocketHandle accepted = platform::kNoSocket;
    AddrPort peer;
    TRY(socket_->Perform(kRead,
                         [&](SocketHandle fd) { return platform::Accept(fd, accepted, peer); }));
    return std::make_shared<StreamSocket>(
        std::make_shared<WaitableSocket>(accepted, accepted_at_, patience_),
        addr_.IsOpaque() ? addr_ : peer, StreamSocket::Opened::kAccepted);
  }

  void Close() override { socket_->Close(); }
  NetAddr Addr() const override { return addr_; }

 private:
  const SocketPtr socket_;
  const NetAddr addr_;
  const AddrPort accepted_at_;
  const Duration patience_;
};

class DatagramSocket final : public OverSocket<SocketPacketStream> {
 public:
  DatagramSocket(SocketPtr socket, bool noting) : OverSocket(std::move(socket)), noting_(noting) {}

  SocketHandle handle() const override { return socket_->handle(); }

  // What the system hands over in one call, a burst or a run of datagrams that came as one, is
  // given one by one. Those kept for later wait under the socket's deadline and Close as the
  // system's own would, but not for the socket's turn: taking one is no system call, and a QUIC
  // connection that yielded its loop for each of them moved a third less over eight streams.
  Result<Packet> ReadPacket() override {
    TRY(socket_->Check(kRead));
    if (std::optional<Packet> kept = TakeKept()) return std::move(*kept);
    Packet packet;
    TRY(socket_->Perform(kRead, [&](SocketHandle fd) -> SocketResult {
      const std::lock_guard lock(run_mutex_);
      if (run_.empty()) {
        const SocketResult result = ReceiveBurst(fd);
        if (result.error || result.would_block) return result;
      }
      packet = std::move(run_.front());
      run_.pop_front();
      return {.count = packet.data.size()};
    }));
    return packet;
  }

  Status ReadBatch(std::vector<Packet>& into, size_t most) override {
    into.push_back(TRY(ReadPacket()));
    const std::lock_guard lock(run_mutex_);
    for (size_t taken = 1; taken < most && !run_.empty(); ++taken) {
      into.push_back(std::move(run_.front()));
      run_.pop_front();
    }
    return {};
  }

  // Straight from the room that the system wrote into, with no copy, unless ReadPacket has kept
  // some for later.
  Status ReadInPlace(size_t most, const PacketViewsTaker& take) override {
    TRY(socket_->Check(kRead));
    if (!RunEmpty()) return PacketStream::ReadInPlace(most, take);
    // Taken for each try, so that a reader that waits holds none.
    std::optional<LentRoom> room;
    std::array<platform::ReceivedDatagram, kBurst> slots;
    const size_t count = TRY(socket_->Perform(kRead, [&](SocketHandle fd) {
      room.emplace();
      for (size_t i = 0; i < kBurst; ++i) {
        slots[i].buffer = {room->bytes() + i * kLargestDatagram, kLargestDatagram};
      }
      const SocketResult result = ReceiveForAll(fd, slots);
      if (result.error || result.would_block) room.reset();
      return result;
    }));
    std::vector<PacketView>& views = room->views();
    views.clear();
    const auto give = [&] {
      if (!views.empty()) take(views);
      views.clear();
    };
    for (const platform::ReceivedDatagram& slot : std::span(slots).first(count)) {
      const MutableBytes received = slot.buffer.first(slot.size);
      const size_t segment = slot.segment_size == 0 ? received.size() : slot.segment_size;
      const NetAddr from(slot.from);
      size_t at = 0;
      do {
        const size_t length = std::min(segment, received.size() - at);
        views.push_back({received.subspan(at, length), from, slot.to});
        if (views.size() >= most) give();
        at += length;
      } while (at < received.size());
    }
    give();
    return {};
  }

  void Close() override {
    {
      const std::lock_guard lock(run_mutex_);
      run_.clear();
    }
    OverSocket::Close();
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (!to.IsEndpoint()) return Fail("write udp {}: not an IP address", to);
    TRY(socket_->Perform(
        kWrite, [&](SocketHandle fd) { return platform::SendTo(fd, payload, to.endpoint()); }));
    return {};
  }

  Status WriteFrom(ByteView payload, const NetAddr& to, const IpAddr& from) override {
    if (!noting_ || !from.IsValid()) return WriteTo(payload, to);
    if (!to.IsEndpoint()) return Fail("write udp {}: not an IP address", to);
    TRY(socket_->Perform(kWrite, [&](SocketHandle fd) {
      return platform::SendFromTo(fd, payload, to.endpoint(), from);
    }));
    return {};
  }

  Status WriteBatch(std::span<OutgoingPacket> packets) override {
    constexpr size_t kMost = 16;
    Status first = {};
    const auto note = [&](Status failure) {
      if (first) first = std::move(failure);
    };
    std::array<platform::OutgoingDatagram, kMost> datagrams;
    for (OutgoingPacket& packet : packets) packet.sent = false;
    while (!packets.empty()) {
      size_t count = 0;
      for (; count < std::min(packets.size(), kMost); ++count) {
        if (!packets[count].to.IsEndpoint()) break;
        datagrams[count] = {packets[count].payload, packets[count].to.endpoint()};
      }
      if (count == 0) {
        note(Fail("write udp {}: not an IP address", packets.front().to));
        packets = packets.subspan(1);
        continue;
      }
      const Result<size_t> sent = socket_->Perform(kWrite, [&](SocketHandle fd) {
        return platform::SendBatch(fd, std::span(datagrams).first(count));
      });
      if (!sent) {
        // The socket's end fails every one that is left alike.
        if (sent.error().Is(kErrClosed) || sent.error().Is(kErrTimeout)) return Fail(sent.error());
        note(Fail(sent.error()));
      }
      const size_t done = sent ? *sent : 1;
      for (OutgoingPacket& packet : packets.first(done)) packet.sent = sent.has_value();
      packets = packets.subspan(done);
    }
    return first;
  }

  Status WriteSegments(ByteView datagrams, size_t segment_size, const NetAddr& to,
                       const IpAddr& from) override {
    if (!to.IsEndpoint()) return Fail("write udp {}: not an IP address", to);
    if (segment_size == 0 || datagrams.size() <= segment_size) {
      return PacketStream::WriteSegments(datagrams, segment_size, to, from);
    }
    const IpAddr source = noting_ ? from : IpAddr();
    const auto sent = socket_->Perform(kWrite, [&](SocketHandle fd) {
      return platform::SendSegments(fd, datagrams, segment_size, to.endpoint(), source);
    });
    if (!sent) return PacketStream::WriteSegments(datagrams, segment_size, to, from);
    return {};
  }

 private:
  // Datagrams are received into room that each thread keeps for its calls: ReadPacket copies them
  // out, ReadInPlace lends them.
  static constexpr size_t kBurst = 8;

  // The thread's room for ReceiveBurst and ReadInPlace. While it is lent to a reader whose taker
  // has not returned, which may have waited and let another task of the thread read, the next
  // call gets room of its own.
  class LentRoom {
   public:
    LentRoom() {
      if (std::exchange(Thread().lent, true)) {
        own_ = std::make_unique<Room>();
        room_ = own_.get();
      } else {
        room_ = &Thread();
      }
    }
    ~LentRoom() {
      if (own_ == nullptr) Thread().lent = false;
    }
    LentRoom(const LentRoom&) = delete;
    LentRoom& operator=(const LentRoom&) = delete;

    uint8_t* bytes() const { return room_->bytes.get(); }
    std::vector<PacketView>& views() const { return room_->views; }

   private:
    struct Room {
      std::unique_ptr<uint8_t[]> bytes =
          std::make_unique_for_overwrite<uint8_t[]>(kBurst * kLargestDatagram);
      std::vector<PacketView> views;
      bool lent = false;
    };
    static Room& Thread() {
      // Freed as the thread ends, not by a destructor of the thread's own (see
      // platform/thread_end.h).
      constinit thread_local Room* room = nullptr;
      if (room == nullptr) {
        room = new Room;
        platform::AtThreadEnd([](void* data) { delete static_cast<Room*>(data); }, room);
      }
      return *room;
    }

    Room* room_ = nullptr;
    std::unique_ptr<Room> own_;
  };

  bool RunEmpty() {
    const std::lock_guard lock(run_mutex_);
    return run_.empty();
  }

  std::optional<Packet> TakeKept() {
    const std::lock_guard lock(run_mutex_);
    if (run_.empty()) return std::nullopt;
    Packet packet = std::move(run_.front());
    run_.pop_front();
    return packet;
  }

  // What the system says of one peer, such as a refusal of an earlier datagram, fails no read of
  // a socket that serves all of them. Each such word is told once, so the reads that pass them end.
  static SocketResult ReceiveForAll(SocketHandle fd, std::span<platform::ReceivedDatagram> slots) {
    for (;;) {
      const SocketResult result = platform::ReceiveBatch(fd, slots);
      if (!result.error || !platform::TellsOfOnePeer(result.error)) return result;
    }
  }

  // Into run_, which is empty.
  SocketResult ReceiveBurst(SocketHandle fd) {
    const LentRoom room;
    std::array<platform::ReceivedDatagram, kBurst> slots;
    for (size_t i = 0; i < kBurst; ++i) {
      slots[i].buffer = {room.bytes() + i * kLargestDatagram, kLargestDatagram};
    }
    const SocketResult result = ReceiveForAll(fd, slots);
    if (result.error || result.would_block) return result;
    for (const platform::ReceivedDatagram& slot : std::span(slots).first(result.count)) {
      const ByteView received = slot.buffer.first(slot.size);
      const size_t segment = slot.segment_size == 0 ? received.size() : slot.segment_size;
      size_t at = 0;
      do {
        const size_t length = std::min(segment, received.size() - at);
        run_.push_back({Buffer::CopyOf(received.subspan(at, length)), slot.from, slot.to});
        at += length;
      } while (at < received.size());
    }
    return result;
  }

  const bool noting_;
  std::mutex run_mutex_;
  std::deque<Packet> run_;
};

class ConnectedDatagramSocket final : public OverSocket<Stream> {
 public:
  ConnectedDatagramSocket(SocketPtr socket, const AddrPort& remote)
      : OverSocket(std::move(socket)), remote_(remote) {}

  Result<size_t> Read(MutableBytes buffer) override {
    const auto receive = [&](SocketHandle fd) { return platform::Receive(fd, buffer); };
    return socket_->Perform(kRead, receive, &DatagramError);
  }

  Status Write(ByteView bytes) override {
    const auto send = [&](SocketHandle fd) { return platform::Send(fd, {&bytes, 1}); };
    TRY(socket_->Perform(kWrite, send, &DatagramError));
    return {};
  }

  NetAddr RemoteAddr() const override { return remote_; }

 private:
  const AddrPort remote_;
};

Result<SocketPtr> Adopt(Result<SocketHandle> opened) {
  const SocketHandle handle = TRY(opened);
  return std::make_shared<WaitableSocket>(handle);
}

template <typename Call>
Status Connect(const Context& ctx, WaitableSocket& socket, Call call) {
  TRY(ctx.Check());
  // Where a failure wakes nobody, the attempt is looked at again now and then.
  constexpr Duration kLookAgain = 20ms;
  const bool woken = platform::ConnectFailureWakesWriters();
  Result<size_t> connected = Fail(kErrTimeout);
  {
    const CancelHook hook(ctx, [&] { socket.SetDeadline(kWrite, kExpired); });
    do {
      socket.SetDeadline(kWrite,
                         woken ? ctx.deadline() : std::min(ctx.deadline(), After(kLookAgain)));
      // A cancel whose hook ran before this setting was undone by it; a later one runs its hook
      // after this look.
      if (ctx.IsDone()) socket.SetDeadline(kWrite, kExpired);
      connected = socket.Perform(kWrite, call);
    } while (!woken && !connected && connected.error().Is(kErrTimeout) && ctx.Check());
  }
  socket.SetDeadline(kWrite, kNoDeadline);
  if (connected) return {};
  const Status ended = ctx.Check();
  if (ended) return Fail(connected.error().Wrap("connect"));
  if (ended.error().Is(kErrCanceled)) return ended;
  return Fail(Error(std::string(kErrTimeout.text), ended.error()));
}

// The unspecified IPv6 address is every address, as none is: Windows would make a socket of IPv6
// alone for it, which turns every IPv4 client away.
AddrPort Everywhere(AddrPort local) {
  if (local.addr == IpAddr::AnyV6()) local.addr = {};
  return local;
}

// Says what was attempted, should it fail.
template <typename Steps>
auto Attempt(std::string_view what, const NetAddr& addr, Steps steps) -> decltype(steps()) {
  auto result = steps();
  if (!result) return Fail("{} {}: {}", what, addr, result.error());
  return result;
}

}  // namespace

Result<size_t> SocketStream::ReadInto(platform::SplicePipe&, size_t, size_t) {
  return Fail(kErrUnsupported);
}

Status SocketStream::WriteFrom(platform::SplicePipe&) { return Fail(kErrUnsupported); }

bool SocketStream::ResumeWhenReadable(Resumable&) { return false; }

Result<StreamPtr> ConnectTcp(const Context& ctx, const AddrPort& remote,
                             const SocketOptions& options) {
  return Attempt("dial tcp", remote, [&]() -> Result<StreamPtr> {
    if (!remote.IsValid()) return Fail("missing address");
    SocketPtr socket = TRY(Adopt(OpenSocket(SocketKind::kStream, remote.addr, options)));
    const bool deferred = options.fast_open && platform::DeferConnect(socket->handle());
    TRY(Connect(ctx, *socket, [&](SocketHandle fd) { return platform::Connect(fd, remote); }));
    return std::make_shared<StreamSocket>(std::move(socket), remote.Unmap(),
                                          StreamSocket::Opened::kDialed, deferred);
  });
}

Result<StreamListenerPtr> ListenTcp(const AddrPort& local, const SocketOptions& options) {
  return Attempt("listen tcp", local, [&]() -> Result<StreamListenerPtr> {
    const AddrPort where = Everywhere(local);
    const SocketPtr socket = TRY(Adopt(OpenSocket(SocketKind::kStream, where.addr, options)));
    TRY(platform::Listen(socket->handle(), where, options));
    return std::make_shared<Listener>(socket, socket->LocalAddress());
  });
}

Result<PacketStreamPtr> ListenUdp(const AddrPort& local, const SocketOptions& options) {
  return Attempt("listen udp", local, [&]() -> Result<PacketStreamPtr> {
    const AddrPort where = Everywhere(local);
    SocketPtr socket = TRY(Adopt(OpenSocket(SocketKind::kDatagram, where.addr, options)));
    TRY(platform::Bind(socket->handle(), where));
    socket->LocalAddress();  // still known after Close
    const bool noting =
        options.note_destination && platform::EnableDestinationInfo(socket->handle());
    (void)platform::EnableReceiveOffload(socket->handle());
    return std::make_shared<DatagramSocket>(std::move(socket), noting);
  });
}

Result<StreamPtr> ConnectUdp(const AddrPort& remote, const SocketOptions& options) {
  return Attempt("dial udp", remote, [&]() -> Result<StreamPtr> {
    if (!remote.IsValid()) return Fail("missing address");
    SocketPtr socket = TRY(Adopt(OpenSocket(SocketKind::kDatagram, remote.addr, options)));
    TRY(Connect({}, *socket, [&](SocketHandle fd) { return platform::Connect(fd, remote); }));
    return std::make_shared<ConnectedDatagramSocket>(std::move(socket), remote.Unmap());
  });
}

namespace {

// What the system said of one datagram, in words that have no code of their own.
constexpr ErrorCode kErrOfOneDatagram{"of one datagram"};

}  // namespace

bool TellsOfOneDatagram(const Error& error) {
  return error.Is(kErrOfOneDatagram) || error.Is(kErrConnectionRefused) ||
         error.Is(kErrConnectionReset) || error.Is(kErrHostUnreachable) ||
         error.Is(kErrNetworkUnreachable);
}

Error DatagramError(std::error_code code) {
  Error error = Error::FromSystem(code);
  if (platform::TellsOfOnePeer(code) && !TellsOfOneDatagram(error)) {
    return Error(kErrOfOneDatagram, error.text());
  }
  return error;
}

Result<StreamPtr> ConnectLocal(const Context& ctx, const std::string& path) {
  const NetAddr addr = NetAddr::Opaque(path);
  return Attempt("dial unix", addr, [&]() -> Result<StreamPtr> {
    SocketPtr socket = TRY(Adopt(platform::OpenLocalSocket()));
    TRY(Connect(ctx, *socket, [&](SocketHandle fd) { return platform::ConnectLocal(fd, path); }));
    return std::make_shared<StreamSocket>(std::move(socket), addr, StreamSocket::Opened::kDialed);
  });
}

Result<StreamListenerPtr> ListenLocal(const std::string& path) {
  const NetAddr addr = NetAddr::Opaque(path);
  return Attempt("listen unix", addr, [&]() -> Result<StreamListenerPtr> {
    SocketPtr socket = TRY(Adopt(platform::OpenLocalSocket()));
    TRY(platform::ListenLocal(socket->handle(), path));
    return std::make_shared<Listener>(std::move(socket), addr);
  });
}

}  // namespace kestrune
