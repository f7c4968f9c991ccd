#include "core/Corvane/transport/anytls/session.h"

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/task.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/tls/conn.h"

namespace kestrune::anytls {

struct StreamCore {
  explicit StreamCore(uint32_t id) : id(id) {}

  const uint32_t id;

  std::mutex mutex;
  Condition changed;
  bool closed = false;
  std::optional<Error> write_error;  // what writing gives once closed
  std::optional<Error> read_error;   // what reading gives once closed, unless it is the end
  std::function<void()> die_hook;
  bool reported = false;
  TimePoint write_deadline = kNoDeadline;
  // The writer holds the connection, under the write deadline.
  bool writing = false;
  // A write waits for the connection or is in it; when the last one ended.
  std::atomic<bool> sending = false;
  std::atomic<TimePoint> sent{};
  // The writer's wait for the connection, which a new deadline or the close cuts short.
  CancelSource* connection_wait = nullptr;
  TimePoint read_deadline = kNoDeadline;
  // The push under way is this stream's: its reader takes it from the connection, while the
  // receiving task waits to have the connection back.
  bool turn = false;
  // The reader is in a call of the connection, under a deadline of its own when `deadline_set`.
  bool reading = false;
  bool deadline_set = false;
  uint64_t calls = 0;  // of the reader, while it has the turn
  // A server of version 2 has answered it, which it does before it dials the destination.
  std::atomic<bool> answered = false;
};

namespace {

constexpr Duration kControlWriteTimeout = 5s;
constexpr Duration kSynAckPatience = 3s;
constexpr std::string_view kNoSettings = "client did not send its settings";
constexpr std::string_view kNotAccepting = "server takes no new streams";
// Frames are read ahead this far, which a pooled buffer holds. After a push this long, the next
// header is read alone, so that the data after it goes straight into the reader's buffer.
constexpr size_t kReadAhead = 256 * 1024;
constexpr size_t kBulkPush = 16 * 1024;
constexpr Duration kTurnPatience = 100ms;

using Header = std::array<uint8_t, kHeaderSize>;

Header MakeHeader(Command command, uint32_t id, size_t length) {
  return {static_cast<uint8_t>(command),  static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),       static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

void AppendWaste(Bytes& out, size_t length) {
  const Header header = MakeHeader(Command::kWaste, 0, length);
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + length, 0);
}

struct ParsedHeader {
  Command command;
  uint32_t id;
  size_t length;
};

// From at least kHeaderSize bytes.
ParsedHeader ParseHeader(ByteView bytes) {
  ByteReader header(bytes);
  const auto command = static_cast<Command>(*header.U8());
  const uint32_t id = *header.U32();
  return {command, id, *header.U16()};
}

// Texts longer than a frame are cut to it.
ByteView FitPayload(std::string_view text) {
  return AsBytes(text.substr(0, std::min(text.size(), kMaxPayload)));
}

// What the streams of a session that ended for `error` are told: one that we closed ended, and
// one whose connection ended without their FINs, failed or fell silent broke, so that what each
// had read is taken for no whole.
Error Broken(const Error& error) {
  if (error.Is(kErrClosed) || error.Is(kErrClosedPipe)) return Error(kErrClosed);
  if (error.Is(kErrEof)) return Error(kErrUnexpectedEof, "anytls: the connection ended");
  if (error.Is(kErrTimeout)) return Error(kErrConnectionTimedOut, "anytls: " + error.text());
  return error;
}

// Runs once, with its lock released.
void RunHook(std::function<void()> hook) {
  if (hook) hook();
}

}  // namespace

Session::Session(StreamPtr conn, PaddingHolderPtr padding, bool is_client)
    : conn_(std::move(conn)),
      in_(NewBufferedConn(conn_)),
      padding_(std::move(padding)),
      tls_(dynamic_cast<tls::Conn*>(conn_.get())),
      is_client_(is_client) {}

Session::~Session() { conn_->Close(); }

SessionPtr Session::NewClient(StreamPtr conn, PaddingHolderPtr padding) {
  SessionPtr session(new Session(std::move(conn), std::move(padding), true));
  session->buffering_ = true;
  session->send_padding_ = true;
  StringMap settings{{"v", "2"}, {"client", std::string(kClientName)}};
  settings["padding-md5"] = session->padding_->Load()->md5();
  (void)session->WriteControlFrame(Command::kSettings, 0, AsBytes(StringMapToBytes(settings)));
  Spawn([session] { session->RunReceiveLoop(); });
  return session;
}

void Session::Serve(StreamPtr conn, PaddingHolderPtr padding, StreamHandler on_stream,
                    const Context& accepting) {
  SessionPtr session(new Session(std::move(conn), std::move(padding), false));
  session->on_stream_ = std::move(on_stream);
  const CancelHook stop(accepting, [&] { session->StopAccepting(); });
  session->RunReceiveLoop();
}

void Session::StopAccepting() {
  std::lock_guard lock(mutex_);
  draining_ = true;
  EndIfDrained();
}

void Session::EndIfDrained() {
  if (draining_ && streams_.empty()) conn_->SetReadDeadline(kExpired);
}

bool Session::Drained() const {
  std::lock_guard lock(mutex_);
  return draining_ && streams_.empty();
}

bool Session::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  die_hook_ = std::move(hook);
}

Status Session::Close() { return End(Error(kErrClosed)); }

Status Session::End(const Error& why) {
  const Error told = Broken(why);
  std::function<void()> hook;
  std::map<uint32_t, std::shared_ptr<StreamCore>> streams;
  std::unique_ptr<Timer> watch;
  StreamHandler on_stream;  // which may hold the streams, and so this session
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosedPipe);
    closed_ = true;
    on_stream = std::exchange(on_stream_, nullptr);
    hook = std::exchange(die_hook_, nullptr);
    streams = std::exchange(streams_, {});
    watch.swap(syn_watch_);
  }
  conn_->Close();
  RunHook(std::move(hook));
  for (const auto& [id, core] : streams) {
    std::function<void()> stream_hook;
    {
      std::lock_guard lock(core->mutex);
      if (core->closed) continue;
      core->closed = true;
      core->write_error = told;
      core->read_error = told;
      stream_hook = std::exchange(core->die_hook, nullptr);
      // A reader in a call of the connection is woken by its close.
      ReleaseTurn(*core);
    }
    RunHook(std::move(stream_hook));
  }
  return {};
}

Result<AnyStreamPtr> Session::OpenStream() {
  uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosedPipe);
    id = ++last_stream_id_;
  }
  auto core = std::make_shared<StreamCore>(id);
  if (id >= 2 && peer_version_ >= 2) {
    std::lock_guard lock(mutex_);
    // Without an answer for this stream, the server is taken to be gone.
    syn_watch_ = std::make_unique<Timer>([weak = weak_from_this()] {
      if (const SessionPtr session = weak.lock()) {
        (void)session->End(Error(kErrConnectionTimedOut, "anytls: a new stream went unanswered"));
      }
    });
    syn_watch_->Reset(kSynAckPatience);
  }
  TRY(WriteControlFrame(Command::kSyn, id));
  {
    std::lock_guard lock(conn_lock_);
    buffering_ = false;
  }
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrClosedPipe);
  streams_[id] = core;
  return std::make_shared<AnyStream>(shared_from_this(), std::move(core));
}

void Session::StopSynWatch() {
  std::unique_ptr<Timer> watch;
  std::lock_guard lock(mutex_);
  watch.swap(syn_watch_);
}

std::shared_ptr<StreamCore> Session::FindStream(uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

// A server opens no streams: one that a client is sent is closed at once, and may share its id with
// the client's own stream that is being opened meanwhile, which must stay in the session.
void Session::ForgetStream(const StreamCore& core) {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(core.id);
  if (found != streams_.end() && found->second.get() == &core) streams_.erase(found);
  EndIfDrained();
}

Status Session::StreamClosed(const StreamCore& core) {
  if (IsClosed()) return Fail(kErrClosedPipe);
  const Status sent = WriteControlFrame(Command::kFin, core.id);
  ForgetStream(core);
  return sent;
}

void Session::AddIncoming(uint32_t id) {
  std::shared_ptr<StreamCore> core;
  StreamHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || streams_.contains(id)) return;
    if (!draining_) {
      core = std::make_shared<StreamCore>(id);
      streams_[id] = core;
      handler = on_stream_;
    }
  }
  if (!core) return RefuseStream(id);
  auto stream = std::make_shared<AnyStream>(shared_from_this(), std::move(core));
  const bool spawned = Spawn([stream, handler = std::move(handler)]() mutable {
    if (handler) return handler(std::move(stream));
    (void)stream->CloseWithError(Error(kErrClosedPipe));
  });
  if (!spawned) (void)stream->CloseWithError(Error(kErrClosedPipe));
}

// Never entered in the session, so that it keeps no drained session open. A version 2 client hears
// why, which also spares the streams under way its wait for an answer, whose lack would take the
// whole session down; a version 1 client only hears of its end.
void Session::RefuseStream(uint32_t id) {
  if (peer_version_ >= 2) (void)WriteControlFrame(Command::kSynAck, id, AsBytes(kNotAccepting));
  (void)WriteControlFrame(Command::kFin, id);
}

void Session::RunReceiveLoop() {
  const Status ended = ReceiveLoop();
  (void)End(ended ? Error(kErrClosed) : ended.error());
}

Status Session::ReceiveLoop() {
  while (!IsClosed()) {
    if (Drained()) return Fail(kErrClosed);
    const Status received = push_left_ > 0 ? ReceivePush(*in_) : Receive(*in_);
    // The carrier has no read deadline of ours; one that passes anyway costs no bytes here.
    if (!received && !received.error().Is(kErrTimeout)) return received;
  }
  return Fail(kErrClosedPipe);
}

// One frame; of a push only the header, which leaves its data to be taken.
Status Session::Receive(BufferedConn& in) {
  in.SetReadAhead(bulk_ ? kHeaderSize : kReadAhead);
  const auto [command, id, length] = ParseHeader(TRY(in.Peek(kHeaderSize)));
  // Data goes to its reader as it arrives, not once its frame is whole.
  if (command == Command::kPush && length > 0) {
    in.Discard(kHeaderSize);
    BeginPush(id, length);
    return {};
  }

  // These carry no payload, whatever the header says.
  const bool bare = command == Command::kSyn || command == Command::kFin ||
                    command == Command::kHeartRequest || command == Command::kHeartResponse;
  // A frame is taken only once it is whole, so that a wait cut short loses nothing.
  const size_t size = kHeaderSize + (bare ? 0 : length);
  const MutableBytes frame = TRY(in.Peek(size));
  const MutableBytes payload = frame.subspan(kHeaderSize);
  const std::string_view text = AsText(payload);
  const auto done = [&](Status outcome = {}) {
    in.Discard(size);
    return outcome;
  };

  switch (command) {
    case Command::kSyn:
      if (!is_client_ && !settings_received_) {
        (void)WriteControlFrame(Command::kAlert, 0, AsBytes(kNoSettings));
        return Fail(kNoSettings);
      }
      AddIncoming(id);
      return done();
    case Command::kFin: {
      std::shared_ptr<StreamCore> core;
      {
        std::lock_guard lock(mutex_);
        const auto found = streams_.find(id);
        if (found == streams_.end()) return done();
        core = found->second;
        streams_.erase(found);
      }
      std::function<void()> hook;
      {
        std::lock_guard lock(core->mutex);
        if (core->closed) return done();
        core->closed = true;
        core->write_error = Error(kErrClosed);
        hook = std::exchange(core->die_hook, nullptr);
        // What came before has been read: the reader gets the end.
        core->changed.NotifyAll();
      }
      RunHook(std::move(hook));
      return done();
    }
    case Command::kHeartRequest:
      return done(WriteControlFrame(Command::kHeartResponse, id));
    case Command::kSynAck:
      StopSynWatch();
      if (const std::shared_ptr<StreamCore> core = FindStream(id)) core->answered = true;
      break;
    default:
      break;
  }
  // The rest of the commands mean nothing without a payload; unknown ones are skipped whole, lest
  // their payload be taken for frames.
  if (length == 0 || bare) return done();

  switch (command) {
    case Command::kSettings: {
      if (is_client_) return done();
      const StringMap settings = StringMapFromBytes(text);
      const PaddingFactoryPtr scheme = padding_->Load();
      const auto md5 = settings.find("padding-md5");
      if (md5 == settings.end() || md5->second != scheme->md5()) {
        TRY(WriteControlFrame(Command::kUpdatePadding, 0, FitPayload(scheme->raw_scheme())));
      }
      const auto version = settings.find("v");
      const Result<int64_t> v =
          version == settings.end() ? Fail(kErrSyntax) : ParseInt<int64_t>(version->second);
      if (v && *v >= 2) {
        peer_version_ = static_cast<uint8_t>(*v);
        TRY(WriteControlFrame(Command::kServerSettings, 0, AsBytes(std::string_view("v=2"))));
      }
      settings_received_ = true;
      return done();
    }
    case Command::kAlert: {
      if (is_client_) log::Errorln("[Alert from server] {}", text);
      // The text goes with the frame.
      Error alert(kErrConnectionReset, fmt::format("anytls: alert: {}", text));
      return done(Fail(std::move(alert)));
    }
    case Command::kUpdatePadding: {
      if (!is_client_) return done();
      const std::string digest = HexEncode(crypto::Md5(payload));
      if (padding_->Update(std::string(text))) {
        log::Debugln("[Update padding succeed] {}", digest);
      } else {
        log::Warnln("[Update padding failed] {}", digest);
      }
      return done();
    }
    case Command::kSynAck:
      if (const std::shared_ptr<StreamCore> core = FindStream(id)) {
        (void)AnyStream(shared_from_this(), core)
            .CloseWithError(Error(fmt::format("remote: {}", text)));
      }
      return done();
    case Command::kServerSettings: {
      if (!is_client_) return done();
      const StringMap settings = StringMapFromBytes(text);
      const auto version = settings.find("v");
      if (version == settings.end()) return done();
      if (const Result<int64_t> v = ParseInt<int64_t>(version->second)) {
        peer_version_ = static_cast<uint8_t>(*v);
      }
      return done();
    }
    default:  // waste, and commands of other programs
      return done();
  }
}

// After a long push the next header is read alone, and after a short one that follows it for the
// same stream too: that one ends the same write, most likely, and the push after it is long again.
void Session::BeginPush(uint32_t id, size_t length) {
  const bool long_push = length >= kBulkPush;
  bulk_ = long_push || (long_push_ && id == push_id_);
  long_push_ = long_push;
  push_id_ = id;
  push_left_ = length;
}

// The stream's reader takes the push under way, and this task waits until it has: the reader of
// the session's only stream keeps the connection, and reads the frames after it too. Data for a
// stream that is gone, or that closes meanwhile, is dropped.
Status Session::ReceivePush(BufferedConn& in) {
  const uint32_t id = push_id_;
  if (const std::shared_ptr<StreamCore> core = FindStream(id)) {
    std::unique_lock lock(core->mutex);
    if (!core->closed) {
      core->turn = true;
      core->changed.NotifyAll();
      AwaitTurnBack(*core, lock);
      if (push_left_ == 0 || push_id_ != id || !core->closed) return {};
    }
  }
  // Dropped in reads as large as what is left of it, not a header's length at a time: once a
  // download's stream closes, what the server had sent for it by then comes through here.
  in.SetReadAhead(std::min(push_left_, kReadAhead));
  TRY(in.Peek(1));
  const size_t dropped = std::min(push_left_, in.Buffered());
  in.Discard(dropped);
  push_left_ -= dropped;
  return {};
}

// A reader that keeps the turn without calling, and has no data waiting, loses it after a while:
// then the frames for others, and the peer's heartbeats, are not held up by a stream left unread.
void Session::AwaitTurnBack(StreamCore& core, std::unique_lock<std::mutex>& lock) {
  uint64_t calls = core.calls;
  TimePoint patience = After(kTurnPatience);
  while (core.turn) {
    core.changed.WaitOnce(lock, patience);
    if (!core.turn) return;
    if (core.calls != calls || core.reading) {
      calls = core.calls;
      patience = After(kTurnPatience);
    } else if (Now() >= patience) {
      if (push_left_ == 0) core.turn = false;
      patience = After(kTurnPatience);
    }
  }
}

// With the stream's lock held. A reader in a call of the connection hands the turn back itself,
// once the deadline set here has woken it.
void Session::ReleaseTurn(StreamCore& core) {
  if (core.reading) {
    core.deadline_set = true;
    conn_->SetReadDeadline(Now());
  } else if (core.turn) {
    core.turn = false;
  }
  core.changed.NotifyAll();
}

Status Session::AwaitTurn(StreamCore& core, std::unique_lock<std::mutex>& lock) {
  ++core.calls;
  while (true) {
    if (core.read_deadline != kNoDeadline && core.read_deadline <= Now()) return Fail(kErrTimeout);
    if (core.turn || core.closed) break;
    core.changed.WaitOnce(lock, core.read_deadline);
  }
  if (core.read_error) return Fail(*core.read_error);
  if (!core.turn) return Fail(kErrEof);
  return {};
}

// What lies in the buffer of the push under way, and of the pushes after it for the same stream
// whose headers have arrived.
size_t Session::TakeBuffered(MutableBytes buffer) {
  MutableBytes room = buffer;
  while (!room.empty()) {
    if (push_left_ == 0) {
      if (in_->Buffered() < kHeaderSize) break;
      const ParsedHeader header = ParseHeader(in_->PeekBuffered());
      if (header.command != Command::kPush || header.id != push_id_ || header.length == 0) break;
      in_->Discard(kHeaderSize);
      BeginPush(push_id_, header.length);
    }
    const size_t count =
        CopyBytes(room.first(std::min(room.size(), push_left_)), in_->PeekBuffered());
    if (count == 0) break;
    in_->Discard(count);
    push_left_ -= count;
    room = room.subspan(count);
  }
  return buffer.size() - room.size();
}

// Runs `call` on the connection for the stream's reader, under the stream's read deadline; the
// lock is released meanwhile.
template <typename Call>
auto Session::OnConnection(StreamCore& core, std::unique_lock<std::mutex>& lock, Call call) {
  core.reading = true;
  if (core.read_deadline != kNoDeadline) {
    core.deadline_set = true;
    conn_->SetReadDeadline(core.read_deadline);
  }
  lock.unlock();
  auto result = call();
  lock.lock();
  core.reading = false;
  if (std::exchange(core.deadline_set, false)) conn_->SetReadDeadline(kNoDeadline);
  return result;
}

// Whether the header that follows the push just taken is here, or can be had from the record that
// TLS has begun, and opens another push for the same stream.
bool Session::NextPushHere() {
  const size_t missing = kHeaderSize - std::min(kHeaderSize, in_->Buffered());
  if (missing > 0) {
    if (tls_ == nullptr || tls_->Unread() < missing) return false;
    in_->SetReadAhead(kHeaderSize);
    if (!in_->Peek(kHeaderSize)) return false;
  }
  const ParsedHeader header = ParseHeader(in_->PeekBuffered());
  return header.command == Command::kPush && header.id == push_id_ && header.length > 0;
}

// What a reader met on the connection. A deadline keeps the turn, or hands it back once the stream
// has closed; anything else ends the session, which no frame can be read from any more. The
// connection's end is not the stream's, which only its FIN brings: the reader hears of a closed
// session, as those of the other streams do.
Error Session::ConnectionFailed(StreamCore& core, std::unique_lock<std::mutex>& lock,
                                const Error& error) {
  if (core.closed) {
    ReleaseTurn(core);
    return core.read_error.value_or(error);
  }
  if (error.Is(kErrTimeout)) return error;
  core.turn = false;
  lock.unlock();
  (void)End(error);
  lock.lock();
  return Broken(error);
}

bool Session::HasOneStream() const {
  std::lock_guard lock(mutex_);
  return streams_.size() == 1;
}

// With the turn and nothing of a push left: the only stream's reader reads the frames that follow
// until one brings it data. It hands the turn back for a push to another stream, once there are
// others, and when it closes. A failure of the session closes it.
Status Session::Drive(StreamCore& core, std::unique_lock<std::mutex>& lock) {
  while (core.turn && push_left_ == 0 && !core.closed) {
    if (!HasOneStream()) break;
    const Status received = OnConnection(core, lock, [&] { return Receive(*in_); });
    if (!received) {
      if (core.closed) break;
      return Fail(ConnectionFailed(core, lock, received.error()));
    }
  }
  if (core.turn && (core.closed || push_left_ == 0 || push_id_ != core.id)) {
    core.turn = false;
    core.changed.NotifyAll();
  }
  return {};
}

// A push is read whole into a buffer with room, since its sender wrote it in one go; the pushes
// after it only where they have arrived.
Result<size_t> Session::ReadPush(StreamCore& core, MutableBytes buffer) {
  std::unique_lock lock(core.mutex);
  while (true) {
    TRY(AwaitTurn(core, lock));
    if (push_left_ > 0 && push_id_ == core.id) break;
    TRY(Drive(core, lock));
  }
  size_t count = 0;
  while (count < buffer.size()) {
    count += TakeBuffered(buffer.subspan(count));
    if (count == buffer.size()) break;
    if (push_left_ == 0) {
      if (NextPushHere()) continue;
      break;
    }
    if (in_->Buffered() > 0) continue;
    const MutableBytes room = buffer.subspan(count, std::min(buffer.size() - count, push_left_));
    const Result<size_t> read = OnConnection(core, lock, [&] { return conn_->Read(room); });
    if (read) {
      count += *read;
      push_left_ -= *read;
      continue;
    }
    if (count > 0) break;  // the failure is the next read's
    return Fail(ConnectionFailed(core, lock, read.error()));
  }
  // The only stream keeps the turn between its reads.
  if (core.closed || (push_left_ == 0 && !HasOneStream())) {
    core.turn = false;
    core.changed.NotifyAll();
  }
  return count;
}

Status Session::WaitPush(StreamCore& core) {
  std::unique_lock lock(core.mutex);
  while (true) {
    const Status turn = AwaitTurn(core, lock);
    if (!turn) return turn.error().Is(kErrEof) ? Status() : turn;
    if (push_left_ > 0 && push_id_ == core.id) break;
    TRY(Drive(core, lock));
  }
  if (in_->Buffered() > 0) return {};
  const Status readable = OnConnection(core, lock, [&] { return conn_->WaitReadable(); });
  if (core.closed) {
    ReleaseTurn(core);
    return Fail(core.read_error.value_or(Error(kErrClosed)));
  }
  if (!readable) return Fail(ConnectionFailed(core, lock, readable.error()));
  return {};
}

Status Session::WriteControlFrame(Command command, uint32_t id, ByteView payload) {
  const Header header = MakeHeader(command, id, payload.size());
  const ByteView parts[] = {header, payload};
  // The frame's time counts from here: a stream's write that waits on a peer which never reads
  // holds the connection, and a stream's end must not wait for it for good.
  const TimePoint deadline = After(kControlWriteTimeout);
  Status written = conn_lock_.Lock(Context().WithDeadline(deadline));
  if (written) {
    std::lock_guard lock(conn_lock_, std::adopt_lock);
    conn_->SetWriteDeadline(deadline);
    written = WriteConn(parts);
    conn_->SetWriteDeadline(kNoDeadline);
  }
  if (!written) (void)End(written.error());
  return written;
}

// A relay's reads take a few frames at most, whose headers and parts stay on the stack. The
// stream's write deadline holds for the wait for the connection and for the write, as it stands
// meanwhile; a write that fails may have left a frame cut short, after which nothing can be read of
// the session, and closes it.
Result<size_t> Session::WriteDataFrame(StreamCore& core, ByteView data) {
  constexpr size_t kFewFrames = 8;
  if (data.empty()) return 0;
  const size_t frames = (data.size() + kMaxPayload - 1) / kMaxPayload;
  std::array<Header, kFewFrames> few_headers;
  std::array<ByteView, 2 * kFewFrames> few_parts;
  std::vector<Header> many_headers(frames > kFewFrames ? frames : 0);
  std::vector<ByteView> many_parts(frames > kFewFrames ? 2 * frames : 0);
  const std::span<Header> headers =
      frames > kFewFrames ? std::span(many_headers) : std::span(few_headers).first(frames);
  const std::span<ByteView> parts =
      frames > kFewFrames ? std::span(many_parts) : std::span(few_parts).first(2 * frames);
  ByteView rest = data;
  for (size_t i = 0; i < frames; ++i) {
    const ByteView chunk = rest.first(std::min(rest.size(), kMaxPayload));
    rest = rest.subspan(chunk.size());
    headers[i] = MakeHeader(Command::kPush, core.id, chunk.size());
    parts[2 * i] = headers[i];
    parts[2 * i + 1] = chunk;
  }
  core.sending = true;
  const ScopeExit done([&core] {
    core.sent = Now();
    core.sending = false;
  });
  TRY(LockConnection(core));
  std::lock_guard lock(conn_lock_, std::adopt_lock);
  {
    std::lock_guard core_lock(core.mutex);
    if (core.write_error) return Fail(*core.write_error);
    if (core.write_deadline <= Now()) return Fail(kErrTimeout);
    core.writing = true;
    conn_->SetWriteDeadline(core.write_deadline);
  }
  const Status written = WriteConn(parts);
  {
    std::lock_guard core_lock(core.mutex);
    core.writing = false;
    conn_->SetWriteDeadline(kNoDeadline);
  }
  if (!written) {
    (void)End(written.error());
    return Fail(written.error());
  }
  return data.size();
}

Status Session::LockConnection(StreamCore& core) {
  while (true) {
    CancelSource wait;
    TimePoint deadline;
    {
      std::lock_guard lock(core.mutex);
      if (core.write_error) return Fail(*core.write_error);
      deadline = core.write_deadline;
      if (deadline <= Now()) return Fail(kErrTimeout);
      core.connection_wait = &wait;
    }
    const Status locked = conn_lock_.Lock(wait.context().WithDeadline(deadline));
    std::lock_guard lock(core.mutex);
    core.connection_wait = nullptr;
    if (locked) return {};
  }
}

Status Session::WriteConn(std::span<const ByteView> parts) {
  if (!buffering_ && !send_padding_ && buffer_.empty()) return conn_->WriteParts(parts);
  Bytes data = std::exchange(buffer_, {});
  for (const ByteView part : parts) data.insert(data.end(), part.begin(), part.end());
  if (buffering_) {
    buffer_ = std::move(data);
    return {};
  }
  if (send_padding_) {
    const uint32_t packet = ++packet_counter_;
    const PaddingFactoryPtr factory = padding_->Load();
    if (packet < factory->stop()) return WriteShaped(std::move(data), packet, *factory);
    send_padding_ = false;
  }
  return conn_->Write(data);
}

Status Session::WriteShaped(Bytes data, uint32_t packet, const PaddingFactory& factory) {
  ByteView rest = data;
  for (const int64_t size : factory.GenerateRecordPayloadSizes(packet)) {
    if (size == kCheckMark) {
      if (rest.empty()) break;
      continue;
    }
    const auto record = static_cast<size_t>(size);
    if (rest.size() > record) {
      TRY(conn_->Write(rest.first(record)));
      rest = rest.subspan(record);
    } else if (!rest.empty()) {
      Bytes out(rest.begin(), rest.end());
      const size_t gap = record - rest.size();
      if (gap > kHeaderSize) AppendWaste(out, gap - kHeaderSize);
      TRY(conn_->Write(out));
      rest = {};
    } else {
      Bytes out;
      AppendWaste(out, record);
      TRY(conn_->Write(out));
    }
  }
  if (!rest.empty()) TRY(conn_->Write(rest));
  return {};
}

AnyStream::AnyStream(SessionPtr session, std::shared_ptr<StreamCore> core)
    : session_(std::move(session)), core_(std::move(core)) {}

// Telling the peer may wait for the connection, which a destructor must not: a task does it.
AnyStream::~AnyStream() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
  }
  const auto close = [session = session_, core = core_] {
    (void)AnyStream(session, core).CloseWithError(Error(kErrClosedPipe));
  };
  if (!Spawn(close)) close();
}

uint32_t AnyStream::id() const { return core_->id; }

bool AnyStream::Unanswered() const {
  return session_->peer_version() >= 2 && !core_->answered && session_->IsClosed();
}

Result<size_t> AnyStream::Read(MutableBytes buffer) { return session_->ReadPush(*core_, buffer); }

Status AnyStream::WaitReadable() { return session_->WaitPush(*core_); }

Status AnyStream::Write(ByteView bytes) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->write_deadline != kNoDeadline && core_->write_deadline <= Now()) {
      return Fail(kErrTimeout);
    }
    if (core_->write_error) return Fail(*core_->write_error);
  }
  TRY(session_->WriteDataFrame(*core_, bytes));
  return {};
}

void AnyStream::Close() { (void)CloseWithError(Error(kErrClosedPipe)); }

Status AnyStream::CloseWithError(Error reason) {
  std::function<void()> hook;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return {};
    core_->closed = true;
    core_->write_error = reason;
    core_->read_error = std::move(reason);
    hook = std::exchange(core_->die_hook, nullptr);
    session_->ReleaseTurn(*core_);
    if (core_->connection_wait != nullptr) core_->connection_wait->Cancel();
  }
  const Status told = session_->StreamClosed(*core_);
  RunHook(std::move(hook));
  return told;
}

void AnyStream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(core_->mutex);
  core_->die_hook = std::move(hook);
}

void AnyStream::SetReadDeadline(TimePoint deadline) {
  std::lock_guard lock(core_->mutex);
  core_->read_deadline = deadline;
  if (core_->reading && !core_->closed) {
    core_->deadline_set = true;
    session_->conn_->SetReadDeadline(deadline);
  }
  core_->changed.NotifyAll();
}

void AnyStream::SetWriteDeadline(TimePoint deadline) {
  std::lock_guard lock(core_->mutex);
  core_->write_deadline = deadline;
  if (core_->writing) session_->conn_->SetWriteDeadline(deadline);
  if (core_->connection_wait != nullptr) core_->connection_wait->Cancel();
}

// A write that waits for another stream's is behind what the connection takes of that one.
TimePoint AnyStream::LastSent() {
  return core_->sending ? session_->conn_->LastSent() : core_->sent.load();
}

NetAddr AnyStream::LocalAddr() const { return session_->conn_->LocalAddr(); }
NetAddr AnyStream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }

Status AnyStream::HandshakeSuccess() {
  {
    std::lock_guard lock(core_->mutex);
    if (std::exchange(core_->reported, true)) return {};
  }
  if (session_->peer_version() < 2) return {};
  return session_->WriteControlFrame(Command::kSynAck, core_->id);
}

Status AnyStream::HandshakeFailure(const Error& error) {
  {
    std::lock_guard lock(core_->mutex);
    if (std::exchange(core_->reported, true)) return {};
  }
  if (session_->peer_version() < 2) return {};
  return session_->WriteControlFrame(Command::kSynAck, core_->id, FitPayload(error.text()));
}

}  // namespace kestrune::anytls
