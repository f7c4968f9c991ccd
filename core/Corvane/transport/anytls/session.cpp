#include "core/Corvane/transport/anytls/session.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::anytls {

struct StreamCore {
  explicit StreamCore(uint32_t id) : id(id) { std::tie(feed, output) = Pipe(0); }

  const uint32_t id;
  StreamPtr feed;    // the receiving task writes what arrives
  StreamPtr output;  // the user reads it

  std::mutex mutex;
  bool closed = false;
  std::optional<Error> write_error;  // what writing gives once closed
  std::optional<Error> read_error;   // what reading gives once closed, unless it is the end
  std::function<void()> die_hook;
  bool reported = false;
  TimePoint write_deadline = kNoDeadline;
};

namespace {

constexpr Duration kControlWriteTimeout = 5s;
constexpr Duration kSynAckPatience = 3s;
constexpr std::string_view kNoSettings = "client did not send its settings";
// Frames are read ahead this far, which a pooled buffer holds, and handed to a stream's reader
// this many at a time at most.
constexpr size_t kReadAhead = 256 * 1024;
constexpr size_t kMostGathered = 8;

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

// Texts longer than a frame are cut to it.
ByteView FitPayload(std::string_view text) {
  return AsBytes(text.substr(0, std::min(text.size(), kMaxPayload)));
}

// Runs once, with its lock released.
void RunHook(std::function<void()> hook) {
  if (hook) hook();
}

}  // namespace

Session::Session(StreamPtr conn, PaddingHolderPtr padding, bool is_client)
    : conn_(std::move(conn)), padding_(std::move(padding)), is_client_(is_client) {}

Session::~Session() { conn_->Close(); }

SessionPtr Session::NewClient(StreamPtr conn, PaddingHolderPtr padding) {
  SessionPtr session(new Session(std::move(conn), std::move(padding), true));
  session->buffering_ = true;
  session->send_padding_ = true;
  StringMap settings{{"v", "2"}, {"client", std::string(kClientName)}};
  settings["padding-md5"] = session->padding_->Load()->md5();
  (void)session->WriteControlFrame(Command::kSettings, 0, AsBytes(StringMapToBytes(settings)));
  Spawn([session] {
    (void)session->ReceiveLoop();
    (void)session->Close();
  });
  return session;
}

void Session::Serve(StreamPtr conn, PaddingHolderPtr padding, StreamHandler on_stream) {
  SessionPtr session(new Session(std::move(conn), std::move(padding), false));
  session->on_stream_ = std::move(on_stream);
  (void)session->ReceiveLoop();
  (void)session->Close();
}

bool Session::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  die_hook_ = std::move(hook);
}

Status Session::Close() {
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
      core->write_error = Error(kErrClosed);
      core->read_error = Error(kErrClosed);
      stream_hook = std::exchange(core->die_hook, nullptr);
    }
    core->output->Close();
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
      if (const SessionPtr session = weak.lock()) (void)session->Close();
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

void Session::ForgetStream(uint32_t id) {
  std::lock_guard lock(mutex_);
  streams_.erase(id);
}

Status Session::StreamClosed(uint32_t id) {
  if (IsClosed()) return Fail(kErrClosedPipe);
  const Status sent = WriteControlFrame(Command::kFin, id);
  ForgetStream(id);
  return sent;
}

void Session::AddIncoming(uint32_t id) {
  std::shared_ptr<StreamCore> core;
  StreamHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || streams_.contains(id)) return;
    core = std::make_shared<StreamCore>(id);
    streams_[id] = core;
    handler = on_stream_;
  }
  auto stream = std::make_shared<AnyStream>(shared_from_this(), std::move(core));
  const bool spawned = Spawn([stream, handler = std::move(handler)]() mutable {
    if (handler) return handler(std::move(stream));
    (void)stream->CloseWithError(Error(kErrClosedPipe));
  });
  if (!spawned) (void)stream->CloseWithError(Error(kErrClosedPipe));
}

Status Session::ReceiveLoop() {
  const BufferedConnPtr in = NewBufferedConn(conn_);
  in->SetReadAhead(kReadAhead);
  bool settings_received = false;
  while (!IsClosed()) {
    const Status received = Receive(*in, settings_received);
    // The carrier has no read deadline of ours; one that passes anyway costs no bytes here.
    if (!received && !received.error().Is(kErrTimeout)) return received;
  }
  return Fail(kErrClosedPipe);
}

Status Session::Receive(BufferedConn& in, bool& settings_received) {
  if (push_left_ > 0) return ReceivePush(in);
  ByteReader header(TRY(in.Peek(kHeaderSize)));
  const auto command = static_cast<Command>(*header.U8());
  const uint32_t id = *header.U32();
  const size_t length = *header.U16();
  // Data goes to its reader as it arrives, not once its frame is whole.
  if (command == Command::kPush && length > 0) {
    in.Discard(kHeaderSize);
    push_id_ = id;
    push_left_ = length;
    return ReceivePush(in);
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
      if (!is_client_ && !settings_received) {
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
      }
      // The reader gets what came before, and then the end.
      core->feed->Close();
      RunHook(std::move(hook));
      return done();
    }
    case Command::kHeartRequest:
      return done(WriteControlFrame(Command::kHeartResponse, id));
    case Command::kSynAck:
      StopSynWatch();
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
      settings_received = true;
      return done();
    }
    case Command::kAlert:
      if (is_client_) log::Errorln("[Alert from server] {}", text);
      (void)done();
      return Fail(kErrClosedPipe);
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

// What has arrived of the push under way, and of the pushes after it for the same stream, goes to
// its reader together: a reader with room takes it in one read. A wait cut short loses nothing,
// since the push under way is remembered.
Status Session::ReceivePush(BufferedConn& in) {
  TRY(in.Peek(1));
  std::array<ByteView, kMostGathered> parts;
  size_t count = 0;
  ByteView rest = in.PeekBuffered();
  const auto take = [&](size_t skip, size_t available) {
    const size_t part = std::min(push_left_, available);
    parts[count++] = rest.subspan(skip, part);
    push_left_ -= part;
    rest = rest.subspan(skip + part);
  };
  take(0, rest.size());
  while (push_left_ == 0 && count < parts.size() && rest.size() > kHeaderSize) {
    ByteReader header(rest);
    const auto command = static_cast<Command>(*header.U8());
    const uint32_t id = *header.U32();
    const size_t length = *header.U16();
    if (command != Command::kPush || id != push_id_ || length == 0) break;
    push_left_ = length;
    take(kHeaderSize, rest.size() - kHeaderSize);
  }
  if (const std::shared_ptr<StreamCore> core = FindStream(push_id_)) {
    (void)core->feed->WriteParts(std::span(parts).first(count));
  }
  in.Discard(in.Buffered() - rest.size());
  return {};
}

Status Session::WriteControlFrame(Command command, uint32_t id, ByteView payload) {
  const Header header = MakeHeader(command, id, payload.size());
  const ByteView parts[] = {header, payload};
  Status written;
  {
    std::lock_guard lock(conn_lock_);
    conn_->SetWriteDeadline(After(kControlWriteTimeout));
    written = WriteConn(parts);
    conn_->SetWriteDeadline(kNoDeadline);
  }
  if (!written) (void)Close();
  return written;
}

Result<size_t> Session::WriteDataFrame(uint32_t id, ByteView data) {
  if (data.empty()) return 0;
  std::vector<Header> headers;
  std::vector<ByteView> parts;
  const size_t frames = (data.size() + kMaxPayload - 1) / kMaxPayload;
  headers.reserve(frames);
  parts.reserve(frames * 2);
  for (ByteView rest = data; !rest.empty();) {
    const ByteView chunk = rest.first(std::min(rest.size(), kMaxPayload));
    rest = rest.subspan(chunk.size());
    parts.push_back(headers.emplace_back(MakeHeader(Command::kPush, id, chunk.size())));
    parts.push_back(chunk);
  }
  std::lock_guard lock(conn_lock_);
  TRY(WriteConn(parts));
  return data.size();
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

Result<size_t> AnyStream::Read(MutableBytes buffer) {
  Result<size_t> read = core_->output->Read(buffer);
  if (read) return read;
  std::lock_guard lock(core_->mutex);
  if (core_->read_error) return Fail(*core_->read_error);
  return read;
}

Status AnyStream::WaitReadable() { return core_->output->WaitReadable(); }

Status AnyStream::Write(ByteView bytes) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->write_deadline != kNoDeadline && core_->write_deadline <= Now()) {
      return Fail(kErrTimeout);
    }
    if (core_->write_error) return Fail(*core_->write_error);
  }
  TRY(session_->WriteDataFrame(core_->id, bytes));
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
  }
  core_->output->Close();
  const Status told = session_->StreamClosed(core_->id);
  RunHook(std::move(hook));
  return told;
}

void AnyStream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(core_->mutex);
  core_->die_hook = std::move(hook);
}

void AnyStream::SetReadDeadline(TimePoint deadline) { core_->output->SetReadDeadline(deadline); }

void AnyStream::SetWriteDeadline(TimePoint deadline) {
  std::lock_guard lock(core_->mutex);
  core_->write_deadline = deadline;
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
