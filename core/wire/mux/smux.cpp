/*
 * Carries many streams over one carrier, each frame behind an eight-byte little-endian header.
 * Receive checks an arriving frame and passes it to Handle, which changes the state of the stream
 * it names under mutex_. SendData, OnConsumed and OnClosed turn a stream's writes, reads and
 * closing into frames through SendFrame. In version 2, counters link the two directions: updates
 * that arrive make room for SendData, and reads send updates back.
 */
#include "core/wire/mux/smux.h"

namespace kestrune::mux {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kUpdateSize = 8;
constexpr uint32_t kInitialPeerWindow = 262144;

// Receive compares a command with the highest that its version allows, so kUpdate has to stay
// last.
enum Command : uint8_t { kSyn = 0, kFin = 1, kPush = 2, kNop = 3, kUpdate = 4 };

struct SmuxStream final : StreamState {
  explicit SmuxStream(uint32_t stream_id) { id = stream_id; }

  // Version 2, counted modulo 2^32 as peers count.
  uint32_t written = 0;
  uint32_t peer_consumed = 0;
  uint32_t peer_window = kInitialPeerWindow;
  uint32_t consumed = 0;
  uint32_t consumed_told = 0;
  bool told = false;
};

class Smux final : public Session {
 public:
  Smux(StreamPtr carrier, bool client, const SmuxConfig& config)
      : Session(std::move(carrier), {}), client_(client), config_(config) {
    input_limit_ = config.receive_buffer;
  }
  static SessionPtr New(StreamPtr carrier, bool client, const SmuxConfig& config) {
    // A shared_ptr has to own the session before StartBeating calls weak_from_this.
    auto smux = std::make_shared<Smux>(std::move(carrier), client, config);
    if (config.keep_alive_interval > 0s) smux->StartBeating();
    return Start(std::move(smux));
  }

  Result<StreamPtr> OpenStream() override {
    const std::lock_guard lock(mutex_);
    TRY(CheckOpenable());
    // last_id_ starts at 1, so a client's streams are 3, 5, 7 and on. The lock spans the SYN and
    // AddOpened, so Handle cannot meet an answer to a stream not yet added.
    auto stream = std::make_shared<SmuxStream>(last_id_ += 2);
    SendFrame(kSyn, stream->id);
    return AddOpened(std::move(stream));
  }

 private:
  static SmuxStream& Of(StreamState& stream) { return static_cast<SmuxStream&>(stream); }

  Status Receive(BufferedConn& carrier) override {
    const ByteView header = TRY(carrier.Peek(kHeaderSize));
    const uint8_t command = header[1];
    const size_t length = LoadLittleEndian<uint16_t>(header.subspan(2));
    const uint32_t id = LoadLittleEndian<uint32_t>(header.subspan(4));
    const uint8_t last = config_.version >= 2 ? kUpdate : kNop;
    // Only kPush has a free length. Version 2 rejects 0204000003000000, an update of length 0
    // where 8 is due; version 1 rejects command 4 at any length.
    const bool sized_right =
        command == kPush || (command == kUpdate ? length == kUpdateSize : length == 0);
    if (header[0] != config_.version || command > last || !sized_right) {
      return Fail("smux: invalid protocol");
    }
    if (length > kLongPayload) {
      Buffer payload = TRY(ReadPayload(carrier, kHeaderSize, length));
      Handle(Command(command), id, payload.view(), &payload);
      return {};
    }
    const ByteView frame = TRY(carrier.Peek(kHeaderSize + length));
    Handle(Command(command), id, frame.subspan(kHeaderSize));
    // Handle reads the payload in the carrier's own buffer, so the discard has to come after it.
    carrier.Discard(frame.size());
    return {};
  }

  size_t FrameSize(ByteView arrived) const override {
    if (arrived.size() < kHeaderSize) return 0;
    return kHeaderSize + LoadLittleEndian<uint16_t>(arrived.subspan(2));
  }

  // `whole`, where given, holds `data`, and may be handed on.
  void Handle(Command command, uint32_t id, ByteView data, Buffer* whole = nullptr) {
    const std::lock_guard lock(mutex_);
    heard_ = true;
    StreamState* const stream = Find(id);
    if (stream == nullptr) {
      // Other frames for a stream that is not known, such as one already forgotten, are dropped. A
      // SYN that is not taken is answered with a FIN, and a client takes none.
      if (command != kSyn) return;
      if (client_ || !AddIncoming(std::make_shared<SmuxStream>(id))) SendFrame(kFin, id);
    } else if (command == kPush && whole != nullptr) {
      Deliver(*stream, std::move(*whole));
    } else if (command == kPush) {
      Deliver(*stream, data);
    } else if (command == kFin) {
      EndInput(*stream, kErrEof);
      EndOutput(*stream, kErrBrokenPipe);
    } else if (command == kUpdate) {
      SmuxStream& smux = Of(*stream);
      // An update carries running totals, not increments, so they replace the old ones.
      smux.peer_consumed = LoadLittleEndian<uint32_t>(data);
      smux.peer_window = LoadLittleEndian<uint32_t>(data.subspan(4));
      WakeWriters();
    }
  }

  size_t SendData(StreamState& state, ByteView data) override {
    size_t count = std::min(data.size(), config_.max_frame_size);
    if (config_.version >= 2) {
      SmuxStream& stream = Of(state);
      // The signed difference stays right when written wraps: 5 less 0xfffffffb is 10. With a
      // window of 262144 and 250000 in flight, a write of 32768 bytes sends 12144. A window that
      // shrinks below what is in flight leaves no room, and the result is 0.
      const int64_t in_flight = int32_t(stream.written - stream.peer_consumed);
      const int64_t room = int64_t(stream.peer_window) - std::max<int64_t>(in_flight, 0);
      count = std::min<int64_t>(count, std::max<int64_t>(room, 0));
      if (count == 0) return 0;
      stream.written += uint32_t(count);
    }
    SendFrame(kPush, state.id, data.first(count));
    return count;
  }

  void OnConsumed(StreamState& state, size_t count) override {
    if (config_.version < 2) return;
    SmuxStream& stream = Of(state);
    stream.consumed += uint32_t(count);
    // The first read is told at once, later ones by the half buffer: with 65536, a first read of 2
    // bytes sends an update, and the next goes out at 32770 in all.
    if (stream.told && stream.consumed - stream.consumed_told < config_.stream_buffer / 2) return;
    stream.told = true;
    stream.consumed_told = stream.consumed;
    std::array<uint8_t, kUpdateSize> update;
    StoreLittleEndian<uint32_t>(update, stream.consumed);
    StoreLittleEndian<uint32_t>(MutableBytes(update).subspan(4), uint32_t(config_.stream_buffer));
    SendFrame(kUpdate, stream.id, update);
  }

  void OnClosed(StreamState& stream) override {
    SendFrame(kFin, stream.id);
    Forget(stream.id);
  }

  // Ids stay odd, so the last is exactly UINT32_MAX; another step of 2 would wrap to 1.
  bool HasRoomForStream() const override { return client_ && last_id_ < UINT32_MAX; }

  void SendFrame(Command command, uint32_t id, ByteView data = {}) {
    std::array<uint8_t, kHeaderSize> header = {uint8_t(config_.version), command};
    StoreLittleEndian<uint16_t>(MutableBytes(header).subspan(2), data.size());
    StoreLittleEndian<uint32_t>(MutableBytes(header).subspan(4), id);
    Send({header, data});
  }

  // A NOP every interval; the session ends at a time-out tick when nothing came since the last,
  // unless reading has paused for the streams' readers.
  void StartBeating() {
    // The session owns the timer, so a strong pointer here would keep the session alive through
    // itself.
    beat_.emplace([weak = weak_from_this()] {
      if (const auto self = std::static_pointer_cast<Smux>(weak.lock())) self->Beat();
    });
    check_due_ = After(config_.keep_alive_timeout);
    beat_->Reset(config_.keep_alive_interval);
  }

  void Beat() {
    const std::lock_guard lock(mutex_);
    if (IsEnded()) return;
    SendFrame(kNop, 0);
    if (Now() >= check_due_) {
      // The exchange comes first, so that heard_ is cleared at each check even while reading is
      // paused.
      if (!std::exchange(heard_, false) && !IsReadingPaused()) {
        return Terminate(Error(kErrConnectionTimedOut, "smux: the peer has stopped answering"), 0s);
      }
      check_due_ = After(config_.keep_alive_timeout);
    }
    // Wakes early for a check that falls between beats: with an interval of 200ms and a time-out
    // of 300ms, beats come at 200, 300, 500 and 600ms.
    beat_->Reset(std::min<Duration>(config_.keep_alive_interval, check_due_ - Now()));
  }

  const bool client_;
  const SmuxConfig config_;
  uint32_t last_id_ = 1;
  bool heard_ = false;
  TimePoint check_due_ = kNoDeadline;
  std::optional<Timer> beat_;
};

}  // namespace

Status VerifySmuxConfig(const SmuxConfig& config) {
  if (config.version != 1 && config.version != 2) {
    return Fail("smux: unsupported protocol version {}", config.version);
  }
  if (config.keep_alive_interval > 0s && config.keep_alive_timeout < config.keep_alive_interval) {
    return Fail("smux: keep-alive timeout must be larger than keep-alive interval");
  }
  if (config.max_frame_size == 0 || config.max_frame_size > 65535) {
    return Fail("smux: max frame size must not be larger than 65535");
  }
  if (config.receive_buffer == 0) return Fail("smux: max receive buffer must be positive");
  // SendData takes the bytes in flight as a signed 32-bit number, which a window above 0x7fffffff
  // could overflow. Version 1 is held to these limits too, so a receive buffer below 65536 needs a
  // smaller stream_buffer than the default.
  if (config.stream_buffer == 0 || config.stream_buffer > config.receive_buffer ||
      config.stream_buffer > 0x7fffffff) {
    return Fail("smux: max stream buffer must be positive and no larger than the receive buffer");
  }
  return {};
}

SessionPtr NewSmuxClient(StreamPtr carrier, const SmuxConfig& config) {
  return Smux::New(std::move(carrier), true, config);
}
SessionPtr NewSmuxServer(StreamPtr carrier, const SmuxConfig& config) {
  return Smux::New(std::move(carrier), false, config);
}

}  // namespace kestrune::mux
