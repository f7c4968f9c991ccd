// Many streams over one connection: what smux, yamux, HTTP/2 and their kin have in common. A
// protocol derives from Session and supplies its frames.
//
// A session owns its carrier and runs two tasks. One reads frames and feeds the streams. The other
// writes the outbox, where streams leave their frames: so a stream never waits inside the carrier,
// and the frames of many streams go out in one call. Any task may call a session, and only
// AcceptStream waits. When the last reference to it is dropped, it ends after its last stream.
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe_deadline.h"
#include "core/runtime/timer.h"

namespace kestrune::mux {

inline constexpr ErrorCode kErrNoNewStreams{"session takes no new streams"};
// The peer refused the stream before it took it, as a server that goes away does: it has seen
// nothing of it, and the stream may go again elsewhere.
inline constexpr ErrorCode kErrStreamRefused{"mux: stream refused"};

// A duration of zero turns the thing off.
struct Liveness {
  // After this much silence the peer is pinged, and has `ping_patience` to show that it is there,
  // counted from the ping or, while the carrier still takes what we send, from the last it took.
  Duration ping_after{};
  Duration ping_patience = 15s;
  // How long the session lasts without a stream.
  Duration idle_timeout{};
  // Whether a write that the carrier takes shows that the path still drains what went before the
  // ping. A carrier of datagrams takes each at once, whether or not anyone is there.
  bool carrier_holds_back = true;
};

// One stream as its session sees it. The session's lock guards it.
struct StreamState {
  virtual ~StreamState() = default;

  uint32_t id = 0;
  std::deque<Buffer> input;
  std::optional<Error> input_end;   // what reading gives after `input`
  std::optional<Error> output_end;  // what writing gives
  bool closed = false;              // by its user
  bool wake_held = false;           // among the session's held wakes
  Condition readable;
  PipeDeadline read_deadline;
  PipeDeadline write_deadline;
  // The number of the writer's batch that holds the stream's latest data, given under the lock,
  // and when the carrier took the whole of the last batch that held some.
  std::atomic<uint64_t> batch = 0;
  std::atomic<TimePoint> sent{};
};
using StreamStatePtr = std::shared_ptr<StreamState>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;

  // Does not wait for the peer: data may follow at once.
  virtual Result<StreamPtr> OpenStream() { return Fail(kErrUnsupported); }
  // Fails once the session has ended, with the reason.
  Result<StreamPtr> AcceptStream();

  size_t NumStreams() const;
  bool CanTakeNewRequest() const;
  bool IsClosed() const;
  // Fails every stream at once. What they have written still gets a moment to leave.
  void Close();
  // Refuses the streams that the peer opens from now on, and tells it so where the protocol can.
  // The streams under way go on, and the session ends after the last of them, when AcceptStream
  // fails. Never waits.
  void StopAccepting();

 protected:
  Session(StreamPtr carrier, Liveness liveness);

  // Starts the tasks and gives the reference that users hold.
  template <typename Protocol>
  static std::shared_ptr<Protocol> Start(std::shared_ptr<Protocol> session) {
    session->Run();
    Protocol* const object = session.get();
    return {object, [session = std::move(session)](Protocol*) mutable {
              std::exchange(session, nullptr)->Drain();
            }};
  }

  // Reads and handles at least one frame. It alone is called without the lock.
  virtual Status Receive(BufferedConn& carrier) = 0;
  // For Receive: past a header of `header_size` bytes that it has peeked at, the payload, read
  // whole into a buffer of its own rather than through the carrier's. For payloads longer than
  // kLongPayload; shorter ones are peeked at with their header.
  static constexpr size_t kLongPayload = 4096;
  static Result<Buffer> ReadPayload(BufferedConn& carrier, size_t header_size, size_t length);
  // The size of the frame that `arrived` begins with, once its header is there; zero where that
  // cannot be told. A protocol that tells it waits in Receive only before it hands anything over:
  // the readers of a run of frames that arrived together are then woken once, after the last of
  // them, and each takes the run in one read rather than a frame a wake-up.
  virtual size_t FrameSize(ByteView) const { return 0; }
  // Frames as much of `data` as the protocol's windows allow, and gives the count.
  virtual size_t SendData(StreamState& stream, ByteView data) = 0;
  // Ends the stream's output. False where the protocol has no half-close.
  virtual bool SendEnd(StreamState&) { return false; }
  // The user has read this much.
  virtual void OnConsumed(StreamState&, size_t) {}
  // The streams hold this much less of what was delivered to them: their users read it, or it went
  // with a stream that they closed.
  virtual void OnReleased(size_t) {}
  // The user has closed the stream: tell the peer, and Forget it or let it Linger.
  virtual void OnClosed(StreamState& stream) = 0;
  // The same, for a stream that broke rather than ended, as a relay's is whose other side was
  // reset: tell the peer so, where the protocol can.
  virtual void OnAborted(StreamState& stream) { OnClosed(stream); }
  // The peer has not ended a lingering stream in time. It is forgotten afterwards.
  virtual void OnAbandoned(StreamState&) {}
  // Pings the peer, which then has `ping_patience` to answer. False where there was nothing to ping
  // it through, as a protocol whose pings ride on a stream finds without one: no answer is then
  // awaited, and the peer is pinged when silence has lasted `ping_after` again. A protocol that
  // sends nothing and gives true waits for a peer that pings of its own accord.
  virtual bool SendPing() { return true; }
  // What the stream's user is told when the session ends for `reason`.
  virtual Error ReasonFor(const StreamState&, const Error& reason) const { return reason; }
  virtual void SendFarewell() {}
  virtual bool HasRoomForStream() const { return true; }
  virtual StreamPtr Wrap(StreamStatePtr state);

  // The rest is for the protocol, which holds the lock.
  void Send(std::initializer_list<ByteView> frame);
  // As Send, for a frame of `size` bytes that the protocol then writes in place, saving a copy.
  // Not once the session has ended.
  MutableBytes SendInPlace(size_t size);
  StreamState* Find(uint32_t id) const;
  size_t CountKnownStreams() const { return streams_.size(); }
  Status CheckOpenable() const;
  bool IsEnded() const { return ended_.has_value(); }
  StreamPtr AddOpened(StreamStatePtr state);
  // False, with the stream not added, when it must be refused.
  bool AddIncoming(StreamStatePtr state);
  void Forget(uint32_t id);
  void Linger(uint32_t id);
  // False where the stream keeps none of it, as once its user has closed it.
  bool Deliver(StreamState& stream, ByteView data);
  // A buffer of the stream's data, which the stream then keeps: a payload that ReadPayload gave, or
  // one that the protocol opened into a buffer of its own.
  void Deliver(StreamState& stream, Buffer data);
  // The first reason given stays.
  void EndInput(StreamState& stream, Error reason);
  void EndOutput(StreamState& stream, Error reason);
  void WakeWriters() { writable_.NotifyAll(); }
  // The session ends unless the peer sends something within this time, or within as long after the
  // carrier last took what we send.
  void ExpectAnswer(Duration patience);
  void Terminate(Error reason, Duration flush_time);

  mutable std::mutex mutex_;
  // For protocols without flow control: reading pauses while the streams hold this much, and the
  // peer's silence meanwhile does not count against its liveness.
  size_t input_limit_ = SIZE_MAX;
  // Reading waits for the streams' readers: what the peer has sent since waits unread, so a silence
  // meanwhile is ours, not the peer's.
  bool IsReadingPaused() const { return unread_ >= input_limit_; }

 private:
  friend class SessionStream;

  void Run();
  void ReadFrames();
  void WriteFrames();
  void Drain();
  // Under the lock.
  void StopTakingStreams();
  void CloseStream(StreamState& stream, bool aborted = false);
  void Consume(size_t count);
  void WakeAt(TimePoint time);
  void WakeReader(StreamState& stream);
  void WakeHeldReaders();
  void OnTimer();
  MutableBytes ExtendOutbox(size_t size);
  // The stream's data has gone into the outbox.
  void NoteData(const StreamStatePtr& stream);
  // When the carrier last took a piece of what we write: a slow path takes many seconds to drain
  // one write, which the layers beneath tell of as it goes, beneath any stage that writes behind
  // and takes a batch at a time.
  TimePoint LastTaken() const;

  const BufferedConnPtr carrier_;
  const Liveness liveness_;

  std::unordered_map<uint32_t, StreamStatePtr> streams_;
  std::deque<StreamStatePtr> backlog_;
  std::deque<std::pair<TimePoint, uint32_t>> lingering_;
  size_t open_streams_ = 0;
  size_t unread_ = 0;
  Buffer outbox_;
  size_t outbox_room_ = 0;  // what the outbox holds without growing, as far as it is known
  size_t unframed_ = 0;     // what is left of the data that a stream is framing just now
  // The outbox's number among the writer's batches, and the streams whose data it holds.
  uint64_t batch_ = 1;
  std::vector<StreamStatePtr> batched_;
  // The writer's: those of the batch that it writes, kept for the vector's capacity.
  std::vector<StreamStatePtr> writing_;
  std::optional<Error> ended_;
  bool draining_ = false;
  // While Receive takes a frame that has arrived whole, and the protocol tells frames apart, the
  // readers that it hands data to wait here to be woken.
  bool tells_frames_ = false;
  bool holding_wakes_ = false;
  std::vector<StreamStatePtr> held_wakes_;
  int running_tasks_ = 2;

  Condition acceptable_;  // backlog_
  Condition writable_;    // room in the outbox or in a window
  Condition sendable_;    // something in the outbox
  Condition receivable_;  // room for more input

  TimePoint last_heard_ = Now();
  TimePoint idle_since_ = Now();
  TimePoint answer_due_ = kNoDeadline;
  Duration answer_patience_{};
  // When the carrier last took the whole of what we write, and the number of that batch. The
  // writer's.
  std::atomic<TimePoint> last_taken_{};
  std::atomic<uint64_t> taken_batch_ = 0;
  TimePoint timer_due_ = kNoDeadline;
  std::optional<Timer> timer_;
};
using SessionPtr = std::shared_ptr<Session>;

// One stream as its user sees it.
class SessionStream : public Stream {
 public:
  SessionStream(SessionPtr session, StreamStatePtr state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~SessionStream() override { SessionStream::Close(); }

  uint32_t id() const { return state_->id; }

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  Status Write(ByteView bytes) override;
  Status CloseWrite() override;
  void Close() override;
  void Abort() override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  // Until writing is over: this end finished or closed, the peer reset the stream, or the session
  // ended. For a writer that has nothing to say yet and must learn that nobody listens any more.
  Status WaitOutputEnd(const Context& ctx);
  NetAddr LocalAddr() const override { return session_->carrier_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return session_->carrier_->RemoteAddr(); }
  // When the carrier took the last of what this stream gave the session, or, while some of that
  // waits for it, when the carrier last took a piece of what goes before.
  TimePoint LastSent() override;

 protected:
  const SessionPtr session_;
  const StreamStatePtr state_;

 private:
  Status WaitForInput(std::unique_lock<std::mutex>& lock);
};

}  // namespace kestrune::mux
