#include "core/wire/mux/yamux.h"

namespace kestrune::mux {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint32_t kWindow = 256 << 10;
// A stream that is read as fast as it comes lets its peer send this much ahead: the first window
// is too small to cover the round trip of the credit on a busy machine, and the sender would wait
// for it. It grows as the reader gives credit back, so a stream that carries little never has more.
constexpr uint32_t kGrownWindow = 4 << 20;
constexpr size_t kMaxFrameSize = 32768;
constexpr Duration kAckTimeout = 5s;
constexpr Liveness kLiveness{.ping_after = 30s, .ping_patience = 10s};

enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kReset = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1 };

struct Header {
  uint8_t type;
  uint16_t flags;
  uint32_t id;
  uint32_t value;
};

struct YamuxStream final : StreamState {
  explicit YamuxStream(uint32_t stream_id) { id = stream_id; }

  uint64_t send_window = kWindow;
  uint32_t receive_window = kWindow;
  uint32_t window = kWindow;  // what the peer may have in flight, read or not
  uint32_t credit = 0;        // read by the user and not yet given back
  bool sent_fin = false;
  // The peer has taken the stream: it answered our opening, or has sent something for it since.
  bool taken = false;
};

class Yamux final : public Session {
 public:
  Yamux(StreamPtr carrier, bool client) : Session(std::move(carrier), kLiveness), client_(client) {}
  static SessionPtr New(StreamPtr carrier, bool client) {
    return Start(std::make_shared<Yamux>(std::move(carrier), client));
  }

  Result<StreamPtr> OpenStream() override {
    const std::lock_guard lock(mutex_);
    TRY(CheckOpenable());
    const uint32_t id = std::exchange(next_id_, next_id_ + 2);
    SendFrame({kWindowUpdate, kSyn, id, 0});
    ExpectAnswer(kAckTimeout);
    return AddOpened(std::make_shared<YamuxStream>(id));
  }

 private:
  static YamuxStream& Of(StreamState& stream) { return static_cast<YamuxStream&>(stream); }

  Status Receive(BufferedConn& carrier) override {
    const ByteView bytes = TRY(carrier.Peek(kHeaderSize));
    const Header header{bytes[1], LoadBigEndian<uint16_t>(bytes.subspan(2)),
                        LoadBigEndian<uint32_t>(bytes.subspan(4)),
                        LoadBigEndian<uint32_t>(bytes.subspan(8))};
    if (bytes[0] != 0 || header.type > kGoAway) return Fail("yamux: invalid frame");
    const size_t length = header.type == kData ? header.value : 0;
    if (length > widest_window_.load(std::memory_order_relaxed)) {
      const std::lock_guard lock(mutex_);
      return Violation("receive window exceeded");
    }
    if (length > kLongPayload) {
      Buffer payload = TRY(ReadPayload(carrier, kHeaderSize, length));
      return Handle(header, payload.view(), &payload);
    }
    const ByteView frame = TRY(carrier.Peek(kHeaderSize + length));
    TRY(Handle(header, frame.subspan(kHeaderSize)));
    carrier.Discard(frame.size());
    return {};
  }

  size_t FrameSize(ByteView arrived) const override {
    if (arrived.size() < kHeaderSize) return 0;
    return kHeaderSize + (arrived[1] == kData ? LoadBigEndian<uint32_t>(arrived.subspan(8)) : 0);
  }

  // `whole`, where given, holds `data`, and may be handed on.
  Status Handle(const Header& header, ByteView data, Buffer* whole = nullptr) {
    const std::lock_guard lock(mutex_);
    if (header.type == kPing) {
      if (header.flags & kSyn) SendFrame({kPing, kAck, 0, header.value});
      return {};
    }
    if (header.type == kGoAway) {
      going_away_ = true;
      if (header.value != kNormal) return Fail("yamux: the peer reports error {}", header.value);
      return {};
    }
    if (header.flags & kSyn) {
      if (Find(header.id) != nullptr) return Violation("duplicate stream");
      const bool taken = !client_ && AddIncoming(std::make_shared<YamuxStream>(header.id));
      SendFrame({kWindowUpdate, taken ? kAck : kReset, header.id, 0});
    }
    StreamState* const stream = Find(header.id);
    return stream == nullptr ? Status() : HandleForStream(Of(*stream), header, data, whole);
  }

  Status HandleForStream(YamuxStream& stream, const Header& header, ByteView data, Buffer* whole) {
    if (data.size() > stream.receive_window) return Violation("receive window exceeded");
    // The peer answers a stream that it takes, if only on the frame that resets it.
    if (header.flags & kAck) stream.taken = true;
    const bool taken = std::exchange(stream.taken, stream.taken || !(header.flags & kReset));
    stream.receive_window -= data.size();
    if (whole != nullptr) {
      Deliver(stream, std::move(*whole));
    } else {
      Deliver(stream, data);
    }
    if (header.type == kWindowUpdate) {
      stream.send_window += header.value;
      WakeWriters();
    }
    if (header.flags & kReset) {
      // A peer takes a stream, and answers it, before it acts on it.
      const ErrorCode reason = taken ? kErrConnectionReset : kErrStreamRefused;
      EndInput(stream, reason);
      EndOutput(stream, reason);
      Forget(stream.id);
    } else if (header.flags & kFin) {
      if (stream.input_end) return Violation("stream ended twice");
      EndInput(stream, kErrEof);
      if (stream.sent_fin) Forget(stream.id);
    } else if (stream.closed && !data.empty()) {
      OnAbandoned(stream);
      Forget(stream.id);
    }
    return {};
  }

  size_t SendData(StreamState& state, ByteView data) override {
    YamuxStream& stream = Of(state);
    const uint32_t count = std::min<uint64_t>({data.size(), kMaxFrameSize, stream.send_window});
    if (count > 0) SendFrame({kData, 0, stream.id, count}, data.first(count));
    stream.send_window -= count;
    return count;
  }

  bool SendEnd(StreamState& stream) override {
    if (!std::exchange(Of(stream).sent_fin, true)) SendFrame({kWindowUpdate, kFin, stream.id, 0});
    if (stream.input_end) Forget(stream.id);
    return true;
  }

  void OnConsumed(StreamState& state, size_t count) override {
    YamuxStream& stream = Of(state);
    stream.credit += count;
    if (stream.credit < stream.window / 2) return;
    const uint32_t growth = std::min(stream.window, kGrownWindow - stream.window);
    stream.window += growth;
    if (stream.window > widest_window_.load(std::memory_order_relaxed)) {
      widest_window_.store(stream.window, std::memory_order_relaxed);
    }
    const uint32_t update = std::exchange(stream.credit, 0) + growth;
    stream.receive_window += update;
    SendFrame({kWindowUpdate, 0, stream.id, update});
  }

  void OnClosed(StreamState& stream) override {
    if (!stream.input_end) Linger(stream.id);
    SendEnd(stream);
  }

  // A reset ends the stream at once, both ways, and the peer takes it for no orderly end.
  void OnAborted(StreamState& stream) override {
    OnAbandoned(stream);
    Forget(stream.id);
  }
  void OnAbandoned(StreamState& stream) override {
    SendFrame({kWindowUpdate, kReset, stream.id, 0});
  }
  // A stream that the peer had not taken when it said that it was going away it never will, and
  // whatever then ends the session, but our own close, refuses it.
  Error ReasonFor(const StreamState& stream, const Error& reason) const override {
    const bool unseen = going_away_ && !static_cast<const YamuxStream&>(stream).taken;
    return unseen && !reason.Is(kErrClosed) ? Error(kErrStreamRefused) : reason;
  }
  bool SendPing() override {
    SendFrame({kPing, kSyn, 0, pings_++});
    return true;
  }
  // Tells the peer to open its next streams elsewhere, as it would go on doing here, each reset.
  void SendFarewell() override { SendFrame({kGoAway, 0, 0, kNormal}); }
  bool HasRoomForStream() const override {
    return client_ && !going_away_ && next_id_ < UINT32_MAX;
  }

  Failure Violation(std::string_view what) {
    SendFrame({kGoAway, 0, 0, kProtocolError});
    return Fail("yamux: {}", what);
  }

  void SendFrame(const Header& header, ByteView data = {}) {
    std::array<uint8_t, kHeaderSize> bytes = {0, header.type};
    StoreBigEndian<uint16_t>(MutableBytes(bytes).subspan(2), header.flags);
    StoreBigEndian<uint32_t>(MutableBytes(bytes).subspan(4), header.id);
    StoreBigEndian<uint32_t>(MutableBytes(bytes).subspan(8), header.value);
    Send({bytes, data});
  }

  const bool client_;
  uint32_t next_id_ = 1;
  uint32_t pings_ = 0;
  bool going_away_ = false;
  // No frame can be longer than the widest window given so far, whatever its stream. Read without
  // the lock.
  std::atomic<uint32_t> widest_window_ = kWindow;
};

}  // namespace

SessionPtr NewYamuxClient(StreamPtr carrier) { return Yamux::New(std::move(carrier), true); }
SessionPtr NewYamuxServer(StreamPtr carrier) { return Yamux::New(std::move(carrier), false); }

}  // namespace kestrune::mux
