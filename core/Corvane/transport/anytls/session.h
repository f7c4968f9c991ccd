// An AnyTLS session: any number of streams over one authenticated connection, in frames of a
// 7-byte header (command, stream id, length) and a payload of at most 65,535 bytes.
//
// The ends differ. A client reports its settings with its first stream, shapes its first writes by
// the padding scheme, and takes a new scheme from the server. A server refuses streams before the
// settings, sends its scheme when the client's digest differs, and tells a version 2 client
// whether each stream's outbound connection was made.
//
// The session owns its connection. One task receives frames; any task may write, open or close.
// A stream's reader takes the data of its pushes from the connection itself, straight into its
// buffer, while the receiving task waits; the reader of the only stream goes on to the frames after
// them. A stream that is not read while data for it waits holds up the session. Closing the
// session closes its streams and the connection.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "core/Corvane/transport/anytls/padding.h"
#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/timer.h"

namespace kestrune {
class BufferedConn;
namespace tls {
class Conn;
}
}  // namespace kestrune

namespace kestrune::anytls {

enum class Command : uint8_t {
  kWaste = 0,
  kSyn = 1,
  kPush = 2,
  kFin = 3,
  kSettings = 4,
  kAlert = 5,
  kUpdatePadding = 6,
  kSynAck = 7,
  kHeartRequest = 8,
  kHeartResponse = 9,
  kServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr std::string_view kClientName = "corvane/1.10.0";

class Session;
using SessionPtr = std::shared_ptr<Session>;

// One stream as the session keeps it.
struct StreamCore;

// A stream as its user sees it. Dropping it closes it.
class AnyStream final : public Stream {
 public:
  AnyStream(SessionPtr session, std::shared_ptr<StreamCore> core);
  ~AnyStream() override;

  uint32_t id() const;
  // A client's: its session has ended with a server of version 2, which answers each stream that
  // it takes before it dials the stream's destination, and no answer came for this one. That
  // server has sent nothing of it on.
  bool Unanswered() const;

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  Status Write(ByteView bytes) override;
  void Close() override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  // While a write is under way, when the connection last took a piece of it or of what goes
  // before it; afterwards, when it ended.
  TimePoint LastSent() override;

  // The server's report on the outbound connection; only the first of them counts, and only a
  // version 2 client hears of it.
  Status HandshakeSuccess();
  Status HandshakeFailure(const Error& error);

  // Closes the stream with this reason for its reader, and tells the peer.
  Status CloseWithError(Error reason);
  // Runs once, when the stream closes.
  void SetDieHook(std::function<void()> hook);

 private:
  const SessionPtr session_;
  const std::shared_ptr<StreamCore> core_;
};
using AnyStreamPtr = std::shared_ptr<AnyStream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using StreamHandler = std::function<void(AnyStreamPtr)>;

  // Its settings wait for the first stream, and go out with it. Starts the receiving task.
  static SessionPtr NewClient(StreamPtr conn, PaddingHolderPtr padding);
  // Receives in the calling task until the session ends, and closes it. Each stream that the
  // client opens goes to `on_stream` in a task of its own. Once `accepting` ends, the streams that
  // the client opens are refused, and the session ends after the last of those under way.
  static void Serve(StreamPtr conn, PaddingHolderPtr padding, StreamHandler on_stream,
                    const Context& accepting = {});

  ~Session();

  Result<AnyStreamPtr> OpenStream();
  bool IsClosed() const;
  // kErrClosedPipe when it was closed already.
  Status Close();
  // Runs once, when the session closes.
  void SetDieHook(std::function<void()> hook);
  uint8_t peer_version() const { return peer_version_.load(); }

  // The client's bookkeeping, under its own lock.
  uint64_t seq = 0;
  TimePoint idle_since;

 private:
  friend class AnyStream;

  Session(StreamPtr conn, PaddingHolderPtr padding, bool is_client);

  // Closes the session for `why`, which its streams are told as their end: one that we closed, or
  // one that broke. kErrClosedPipe when it was closed already.
  Status End(const Error& why);
  // A server's: refuses the streams that the client opens from now on, and ends the session once
  // none is left. Never waits.
  void StopAccepting();
  // Under the lock: wakes the receiving task, which ends the session, once it has stopped accepting
  // and has no stream left.
  void EndIfDrained();
  bool Drained() const;
  void RefuseStream(uint32_t id);
  // Until the session ends, which it then closes for the reason.
  void RunReceiveLoop();
  Status ReceiveLoop();
  Status Receive(BufferedConn& in);
  Status ReceivePush(BufferedConn& in);
  void BeginPush(uint32_t id, size_t length);
  // For a stream's reader; they wait for the stream's turn.
  Result<size_t> ReadPush(StreamCore& core, MutableBytes buffer);
  Status WaitPush(StreamCore& core);
  Status AwaitTurn(StreamCore& core, std::unique_lock<std::mutex>& lock);
  void AwaitTurnBack(StreamCore& core, std::unique_lock<std::mutex>& lock);
  size_t TakeBuffered(MutableBytes buffer);
  bool NextPushHere();
  bool HasOneStream() const;
  Error ConnectionFailed(StreamCore& core, std::unique_lock<std::mutex>& lock, const Error& error);
  Status Drive(StreamCore& core, std::unique_lock<std::mutex>& lock);
  template <typename Call>
  auto OnConnection(StreamCore& core, std::unique_lock<std::mutex>& lock, Call call);
  void ReleaseTurn(StreamCore& core);
  void AddIncoming(uint32_t id);
  std::shared_ptr<StreamCore> FindStream(uint32_t id) const;
  // Takes the stream out of the session, unless another one holds its id by now.
  void ForgetStream(const StreamCore& core);
  Status StreamClosed(const StreamCore& core);
  void StopSynWatch();

  Result<size_t> WriteDataFrame(StreamCore& core, ByteView data);
  // Takes conn_lock_ for the stream's write, within its write deadline.
  Status LockConnection(StreamCore& core);
  Status WriteControlFrame(Command command, uint32_t id, ByteView payload = {});
  // One unit on the connection, shaped while the padding lasts.
  Status WriteConn(std::span<const ByteView> parts);
  Status WriteShaped(Bytes data, uint32_t packet, const PaddingFactory& factory);

  const StreamPtr conn_;
  // What the receiving task reads through, and a stream's reader while it has the turn.
  const std::shared_ptr<BufferedConn> in_;
  const PaddingHolderPtr padding_;
  // The connection's TLS, when it is one: it tells what can be read without waiting.
  tls::Conn* const tls_;
  const bool is_client_;
  StreamHandler on_stream_;

  Mutex conn_lock_;  // held across writes
  bool buffering_ = false;
  bool send_padding_ = false;
  Bytes buffer_;
  uint32_t packet_counter_ = 0;

  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<StreamCore>> streams_;
  bool closed_ = false;
  bool draining_ = false;
  std::function<void()> die_hook_;
  std::unique_ptr<Timer> syn_watch_;
  uint32_t last_stream_id_ = 0;
  // The push whose payload is arriving: its stream, and how much of it is still to come. They
  // belong to the receiving task, and to a stream's reader while it has the turn.
  uint32_t push_id_ = 0;
  size_t push_left_ = 0;
  bool bulk_ = false;  // the next header is read alone
  bool long_push_ = false;
  bool settings_received_ = false;
  std::atomic<uint8_t> peer_version_ = 0;
};

}  // namespace kestrune::anytls
