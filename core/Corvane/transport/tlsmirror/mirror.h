// The record relay at the heart of a TLS mirror. It stands between the two ends of one genuine TLS
// session and forwards it record by record, so that they complete their handshake with each other;
// meanwhile it learns the hello randoms and the cipher suite, offers every later record to an
// inspection hook that may take it out, and writes the hidden records of this end between the
// carrier's. Whenever the stream is not what it expects, it stops looking and copies that
// direction's remaining bytes unchanged.
//
// Five tasks serve it, together on a loop beside the caller's: a reader and a writer for each
// direction and a closer. Closing it, or any failure, ends them all and closes both connections.
#pragma once

#include <functional>
#include <mutex>

#include "core/Corvane/transport/tlsmirror/crypto.h"
#include "core/runtime/channel.h"
#include "core/runtime/task.h"

namespace kestrune::tlsmirror {

// Records that go out in one write at most.
inline constexpr size_t kMostRecordsAWrite = 16;

// Gives whether to drop the record, which it may change in place; a failure ends inspection of
// that direction.
using MessageHook = std::function<Result<bool>(RecordView& record)>;

class MirrorConn : public std::enable_shared_from_this<MirrorConn> {
 public:
  struct Hooks {
    MessageHook c2s;
    MessageHook s2c;
    MessageHook c2s_tx;
    MessageHook s2c_tx;
  };

  // Held by a shared pointer, which its tasks keep until they end.
  MirrorConn(StreamPtr client, StreamPtr server, std::vector<uint16_t> explicit_suites);

  // Set before Start.
  Hooks hooks;
  std::function<void()> on_close;

  void Start();
  void Close() { cancel_.Cancel(); }
  // Ends the relay as Close does, but aborts the carrier's connection to the other end, so that its
  // peer learns that the stream broke.
  void Abort(bool client_side) {
    (client_side ? s2c_ : c2s_).aborted = true;
    Close();
  }
  const Context& context() const { return cancel_.context(); }

  Result<std::pair<Bytes, Bytes>> HandshakeRandom() const;
  // 8 when hidden records carry an explicit nonce; waits until the ServerHello has been seen.
  Result<size_t> ExplicitNonceOverhead() const;
  // The hidden records of a direction may follow once its handshake records have passed.
  Status WaitReady(bool c2s, const Context& ctx) const;
  // In order, the writer woken once for those that find room.
  Status Insert(bool c2s, std::span<Record> records, const Context& ctx);
  // Until what was inserted so far has been written, or the context ends.
  Status Flush(bool c2s, const Context& ctx);
  // Set once a direction's source has ended and its destination has been told so; whatever it
  // carried has been through the hooks by then.
  Waitable& Ended(bool c2s) { return c2s ? c2s_.ended : s2c_.ended; }
  // Whether some of what a direction's source sent was lost: it ended inside a record, or the relay
  // ended before the source did, as when the carrier broke. Settled before Ended is set.
  bool Cut(bool c2s) const {
    const Direction& direction = c2s ? c2s_ : s2c_;
    return direction.cut || !direction.passed_end;
  }
  // Whether the source of a direction was reset, rather than ended. Settled as Cut is.
  bool Reset(bool c2s) const { return (c2s ? c2s_ : s2c_).reset; }

  // The carrier's connection to the other end, which the relay reads and writes for one end.
  Stream& Network(bool client_side) { return client_side ? *s2c_.source : *c2s_.source; }
  NetAddr NetworkLocalAddr(bool client_side) const;
  NetAddr NetworkRemoteAddr(bool client_side) const;

 private:
  struct WriteTask {
    std::optional<Record> record;
    Bytes raw;
    BufferedConnPtr fallback;
    std::shared_ptr<Event> flushed;  // set once the writer reaches this task
  };
  struct Direction {
    bool c2s;
    BufferedConnPtr source;
    StreamPtr destination;
    Channel<WriteTask> queue{100};
    Event ready;
    Event ended;
    std::atomic<bool> cut = false;
    std::atomic<bool> passed_end = false;
    std::atomic<bool> reset = false;
    std::atomic<bool> aborted = false;  // the source, once the relay ends
    uint64_t explicit_nonce = 0;
  };

  // Once the relay has ended: closes both ends and both queues.
  void Finish();
  void Worker(Direction& direction);
  Result<Record> CaptureFirst(Direction& direction, Bytes& raw);
  // Waits for the event, or fails with the relay's end or with the caller's.
  Status WaitFor(Event& event, const Context& ctx) const;
  void Writer(Direction& direction);
  void FallbackDirect(Direction& direction, ByteView raw);
  // A direction has passed its source's end on: the relay ends once both have, or at once when
  // the destination can't be half closed.
  void EndDirection(Direction& direction);
  // Writes what was queued before, then `raw`, then copies the rest of the direction unchanged.
  void FallbackQueued(Direction& direction, Bytes raw);
  Status CopyRest(Direction& direction);
  // Notes a failure of the direction's source that is its reset.
  static void NoteReset(Direction& direction, const Error& error) {
    if (error.Is(kErrConnectionReset)) direction.reset = true;
  }

  Direction c2s_;
  Direction s2c_;
  const std::vector<uint16_t> explicit_suites_;
  CancelSource cancel_;
  mutable std::mutex random_mutex_;
  Bytes client_random_;
  Bytes server_random_;
  bool tls12_explicit_ = false;
  Event explicit_ready_;
  std::atomic<bool> hello_seen_ = false;
  std::atomic<int> ended_ = 0;
};

}  // namespace kestrune::tlsmirror
