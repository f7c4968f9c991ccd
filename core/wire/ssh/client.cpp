#include "core/wire/ssh/client.h"

#include <libssh2.h>
// Windows' headers, which the library's bring in, make a macro of a name that the runtime uses.
#undef Yield

#include <cerrno>
#include <deque>
#include <mutex>

#include "base/encoding.h"
#include "base/text.h"
#include "core/runtime/pipe_deadline.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/digest.h"
#include "platform/socket.h"

namespace kestrune::ssh {
namespace {

constexpr size_t kReadSize = 64 << 10;
// A read that brings less than this is moved to storage of its own size, so that what waits for the
// library holds little more than its bytes.
constexpr size_t kSmallRead = kReadSize / 4;
// Beyond these, the carrier's reader and the channels' writers wait for their bytes to be taken.
constexpr size_t kInboxLimit = 1 << 20;
constexpr size_t kOutboxLimit = 1 << 20;
// What a channel holds for its user before it lets the peer's window close.
constexpr size_t kChannelQueueLimit = 512 << 10;
constexpr size_t kChunk = 16 << 10;

struct ChannelState {
  explicit ChannelState(LIBSSH2_CHANNEL* channel) : handle(channel) {}

  LIBSSH2_CHANNEL* handle;
  std::deque<Buffer> input;
  size_t queued = 0;
  std::optional<Error> input_end;
  bool closed = false;
  PipeDeadline read_deadline;
  PipeDeadline write_deadline;
};
using ChannelStatePtr = std::shared_ptr<ChannelState>;

class Session;

class ChannelStream final : public Stream {
 public:
  ChannelStream(std::shared_ptr<Session> session, ChannelStatePtr state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~ChannelStream() override { ChannelStream::Close(); }

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  Status Write(ByteView bytes) override;
  Status CloseWrite() override;
  void Close() override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;

 private:
  const std::shared_ptr<Session> session_;
  const ChannelStatePtr state_;
};

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(StreamPtr carrier, platform::SocketHandle placeholder)
      : carrier_(std::move(carrier)), placeholder_(placeholder) {}

  ~Session() override {
    if (session_ != nullptr) libssh2_session_free(session_);
    platform::CloseSocket(placeholder_);
  }

  Status Start(const ClientConfig& config) {
    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (session_ == nullptr) return Fail(kErrOutOfMemory);
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND,
                                 reinterpret_cast<void*>(&Session::SendCallback));
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV,
                                 reinterpret_cast<void*>(&Session::ReceiveCallback));
    libssh2_session_set_blocking(session_, 0);
    if (!config.version.empty() &&
        libssh2_session_banner_set(session_, config.version.c_str()) != 0) {
      return Fail(LastError());
    }
    if (!config.host_key_algorithms.empty()) {
      const std::string methods = Join(config.host_key_algorithms, ",");
      if (libssh2_session_method_pref(session_, LIBSSH2_METHOD_HOSTKEY, methods.c_str()) != 0) {
        return Fail(LastError());
      }
    }
    const std::shared_ptr<Session> self = shared_from_this();
    if (!tasks_.Spawn([self] { self->ReadCarrier(); }) ||
        !tasks_.Spawn([self] { self->WriteCarrier(); })) {
      return Fail(kErrOutOfMemory);
    }
    return {};
  }

  Status Authenticate(const Context& ctx, const ClientConfig& config) {
    TRY(Retry(ctx, [&] { return libssh2_session_handshake(session_, placeholder_); }));
    size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session_, &length, &type);
    if (key == nullptr) return Fail(LastError());
    const HostKey host_key =
        TRY(ParseBlob(ByteView(reinterpret_cast<const uint8_t*>(key), length)));
    if (config.check_host_key) TRY(config.check_host_key(host_key));

    const std::string& user = config.user;
    if (!config.private_key.empty()) {
      const int result = TRY(Retry(ctx, [&] {
        return libssh2_userauth_publickey_frommemory(
            session_, user.data(), user.size(), nullptr, 0, config.private_key.data(),
            config.private_key.size(),
            config.passphrase.empty() ? nullptr : config.passphrase.c_str());
      }));
      if (result == 0) return {};
      if (config.password.empty()) return Fail(LastError());
    }
    if (!config.password.empty()) {
      const int result = TRY(Retry(ctx, [&] {
        return libssh2_userauth_password_ex(session_, user.data(), unsigned(user.size()),
                                            config.password.data(),
                                            unsigned(config.password.size()), nullptr);
      }));
      if (result == 0) return {};
      return Fail(LastError());
    }
    return Fail("ssh: no way to authenticate is set");
  }

  Result<StreamPtr> OpenTcp(const Context& ctx, const std::string& host, uint16_t port) override {
    // The library opens one channel at a time, and one begun must be finished.
    TRY(opening_.Lock(ctx));
    const auto slot = std::make_shared<LIBSSH2_CHANNEL*>(nullptr);
    const auto open = [this, host, port, slot] {
      *slot = libssh2_channel_direct_tcpip_ex(session_, host.c_str(), port, "127.0.0.1", 22);
      return *slot != nullptr ? 0 : libssh2_session_last_errno(session_);
    };
    const Result<int> opened = Retry(ctx, open);
    if (!opened && ctx.IsDone() && !IsClosed()) {
      // Given up half-way, the opening is seen through in the background and then undone.
      const std::shared_ptr<Session> self = shared_from_this();
      if (!Spawn([self, open, slot] {
            (void)self->Retry({}, open);
            {
              const std::lock_guard lock(self->mutex_);
              if (*slot != nullptr) self->closing_.push_back(*slot);
            }
            self->opening_.unlock();
          })) {
        opening_.unlock();
      }
      return Fail(opened.error());
    }
    LIBSSH2_CHANNEL* const handle = *slot;
    opening_.unlock();
    if (!opened) return Fail(opened.error());
    if (*opened != 0 || handle == nullptr) return Fail(LastError());
    const auto state = std::make_shared<ChannelState>(handle);
    {
      const std::lock_guard lock(mutex_);
      channels_.push_back(state);
    }
    return std::make_shared<ChannelStream>(shared_from_this(), state);
  }

  bool IsClosed() const override {
    const std::lock_guard lock(mutex_);
    return ended_.has_value();
  }

  Error Wait() override {
    std::unique_lock lock(mutex_);
    progress_.Wait(lock, [&] { return ended_.has_value(); });
    return *ended_;
  }

  void Close() override {
    const std::lock_guard lock(mutex_);
    End(kErrClosed);
  }

 private:
  friend class ChannelStream;

  static ssize_t SendCallback(libssh2_socket_t, const void* buffer, size_t length, int,
                              void** abstract) {
    Session& self = *static_cast<Session*>(*abstract);
    if (self.outbox_.empty()) self.sendable_.NotifyAll();
    self.outbox_.Append(ByteView(static_cast<const uint8_t*>(buffer), length));
    return ssize_t(length);
  }

  static ssize_t ReceiveCallback(libssh2_socket_t, void* buffer, size_t length, int,
                                 void** abstract) {
    Session& self = *static_cast<Session*>(*abstract);
    if (self.inbox_.empty()) return self.carrier_ended_ ? 0 : -EAGAIN;
    const MutableBytes to(static_cast<uint8_t*>(buffer), length);
    size_t count = 0;
    while (!self.inbox_.empty() && count < to.size()) {
      count += self.inbox_.front().MoveTo(to.subspan(count));
      if (self.inbox_.front().empty()) self.inbox_.pop_front();
    }
    self.inbox_size_ -= count;
    return ssize_t(count);
  }

  static Result<HostKey> ParseBlob(ByteView blob) {
    if (blob.size() < 4) return Fail("ssh: a malformed host key");
    const size_t length = LoadBigEndian<uint32_t>(blob);
    if (length > blob.size() - 4) return Fail("ssh: a malformed host key");
    return HostKey{std::string(AsText(blob.subspan(4, length))), Bytes(blob.begin(), blob.end())};
  }

  std::string LastErrorLocked() const {
    char* message = nullptr;
    libssh2_session_last_error(session_, &message, nullptr, 0);
    return message != nullptr && *message != '\0' ? std::string(message) : "ssh: failed";
  }
  Error LastError() const {
    const std::lock_guard lock(mutex_);
    return Error(LastErrorLocked());
  }

  // Calls the library until it stops asking for more bytes. Gives its result.
  template <typename Call>
  Result<int> Retry(const Context& ctx, Call call) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (ended_) return Fail(*ended_);
      const uint64_t seen = epoch_;
      const int result = call();
      Drive();
      if (result != LIBSSH2_ERROR_EAGAIN) {
        if (result < 0 && IsFatal(result)) End(Error(LastErrorLocked()));
        return result;
      }
      TRY(progress_.Wait(lock, ctx, [&] { return ended_ || epoch_ != seen; }));
    }
  }

  static bool IsFatal(int result) {
    return result == LIBSSH2_ERROR_SOCKET_DISCONNECT || result == LIBSSH2_ERROR_SOCKET_SEND ||
           result == LIBSSH2_ERROR_SOCKET_RECV || result == LIBSSH2_ERROR_KEX_FAILURE ||
           result == LIBSSH2_ERROR_DECRYPT || result == LIBSSH2_ERROR_PROTO;
  }

  // Moves what has come for the channels to their queues, and finishes closing what was closed.
  // With the lock held.
  void Drive() {
    bool moved = false;
    for (const ChannelStatePtr& channel : channels_) {
      while (channel->queued < kChannelQueueLimit && !channel->input_end) {
        // The library copies straight into storage that the channel's queue then keeps.
        if (spare_.empty()) spare_ = Buffer(kChunk);
        const ssize_t count = libssh2_channel_read_ex(
            channel->handle, 0, reinterpret_cast<char*>(spare_.data()), spare_.size());
        if (count > 0) {
          spare_.Truncate(size_t(count));
          channel->input.push_back(std::move(spare_));
          channel->queued += size_t(count);
          moved = true;
          continue;
        }
        if (count == LIBSSH2_ERROR_EAGAIN || count == 0) {
          if (libssh2_channel_eof(channel->handle)) {
            channel->input_end = Error(kErrEof);
            moved = true;
          }
        } else {
          channel->input_end = Error(LastErrorLocked());
          moved = true;
        }
        break;
      }
    }
    std::erase_if(closing_, [&](LIBSSH2_CHANNEL* channel) {
      return libssh2_channel_free(channel) != LIBSSH2_ERROR_EAGAIN;
    });
    if (moved) Advance();
  }

  void Advance() {
    ++epoch_;
    progress_.NotifyAll();
  }

  void End(Error reason) {
    if (ended_) return;
    ended_ = reason;
    for (const ChannelStatePtr& channel : channels_) {
      if (!channel->input_end) channel->input_end = reason;
    }
    carrier_->Close();
    Advance();
    sendable_.NotifyAll();
  }

  void ReadCarrier() {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        progress_.Wait(lock, [&] { return ended_ || inbox_size_ < kInboxLimit; });
        if (ended_) return;
      }
      (void)carrier_->WaitReadable();
      Buffer buffer(kReadSize);
      const Result<size_t> count = carrier_->Read(buffer);
      const std::lock_guard lock(mutex_);
      if (!count) {
        carrier_ended_ = true;
        // What came before the end may still finish an answer.
        Drive();
        return End(count.error().Is(kErrEof) ? Error(kErrUnexpectedEof) : count.error());
      }
      if (*count > 0) {
        buffer.Truncate(*count);
        inbox_size_ += *count;
        inbox_.push_back(*count < kSmallRead ? Buffer::CopyOf(buffer) : std::move(buffer));
      }
      Drive();
      Advance();
    }
  }

  void WriteCarrier() {
    std::unique_lock lock(mutex_);
    while (true) {
      sendable_.Wait(lock, [&] { return ended_ || !outbox_.empty(); });
      if (outbox_.empty()) return;
      Buffer frames = std::exchange(outbox_, {});
      lock.unlock();
      const Status written = carrier_->Write(frames);
      frames = {};
      lock.lock();
      if (!written) return End(written.error());
      Advance();
    }
  }

  const StreamPtr carrier_;
  const platform::SocketHandle placeholder_;
  LIBSSH2_SESSION* session_ = nullptr;
  Mutex opening_;

  mutable std::mutex mutex_;
  // Storage for the next read of a channel.
  Buffer spare_;
  // The carrier's reads, in order, until the library takes them.
  std::deque<Buffer> inbox_;
  size_t inbox_size_ = 0;
  Buffer outbox_;
  bool carrier_ended_ = false;
  std::optional<Error> ended_;
  uint64_t epoch_ = 0;
  Condition progress_;
  Condition sendable_;
  std::vector<ChannelStatePtr> channels_;
  std::vector<LIBSSH2_CHANNEL*> closing_;
  TaskGroup tasks_;
};

Result<size_t> ChannelStream::Read(MutableBytes buffer) {
  YieldOccasionally();
  std::unique_lock lock(session_->mutex_);
  ChannelState& state = *state_;
  TRY(state.read_deadline.Wait(lock, session_->progress_, [&] {
    return state.closed || !state.input.empty() || state.input_end;
  }));
  if (state.closed) return Fail(kErrClosed);
  if (state.input.empty()) return Fail(*state.input_end);
  const bool was_full = state.queued >= kChannelQueueLimit;
  size_t count = 0;
  while (!state.input.empty() && count < buffer.size()) {
    count += state.input.front().MoveTo(buffer.subspan(count));
    if (state.input.front().empty()) state.input.pop_front();
  }
  state.queued -= count;
  if (was_full && state.queued < kChannelQueueLimit) session_->Drive();
  return count;
}

Status ChannelStream::WaitReadable() {
  std::unique_lock lock(session_->mutex_);
  ChannelState& state = *state_;
  return state.read_deadline.Wait(lock, session_->progress_, [&] {
    return state.closed || !state.input.empty() || state.input_end;
  });
}

Status ChannelStream::Write(ByteView bytes) {
  std::unique_lock lock(session_->mutex_);
  ChannelState& state = *state_;
  while (!bytes.empty()) {
    TRY(state.write_deadline.Wait(lock, session_->progress_, [&] {
      return state.closed || session_->ended_ || session_->outbox_.size() < kOutboxLimit;
    }));
    if (state.closed) return Fail(kErrClosed);
    if (session_->ended_) return Fail(*session_->ended_);
    const uint64_t seen = session_->epoch_;
    const ssize_t written =
        libssh2_channel_write_ex(state.handle, 0, reinterpret_cast<const char*>(bytes.data()),
                                 std::min(bytes.size(), kChunk));
    session_->Drive();
    if (written > 0) {
      bytes = bytes.subspan(size_t(written));
      continue;
    }
    if (written != LIBSSH2_ERROR_EAGAIN) return Fail("{}", session_->LastErrorLocked());
    TRY(state.write_deadline.Wait(lock, session_->progress_, [&] {
      return state.closed || session_->ended_ || session_->epoch_ != seen;
    }));
  }
  return {};
}

Status ChannelStream::CloseWrite() {
  std::unique_lock lock(session_->mutex_);
  ChannelState& state = *state_;
  while (true) {
    if (state.closed) return Fail(kErrClosed);
    if (session_->ended_) return Fail(*session_->ended_);
    const uint64_t seen = session_->epoch_;
    const int result = libssh2_channel_send_eof(state.handle);
    session_->Drive();
    if (result == 0) return {};
    if (result != LIBSSH2_ERROR_EAGAIN) return Fail("{}", session_->LastErrorLocked());
    TRY(state.write_deadline.Wait(lock, session_->progress_, [&] {
      return state.closed || session_->ended_ || session_->epoch_ != seen;
    }));
  }
}

void ChannelStream::Close() {
  const std::lock_guard lock(session_->mutex_);
  if (std::exchange(state_->closed, true)) return;
  state_->input.clear();
  std::erase(session_->channels_, state_);
  session_->closing_.push_back(state_->handle);
  session_->Drive();
  session_->Advance();
}

void ChannelStream::SetReadDeadline(TimePoint deadline) {
  const std::lock_guard lock(session_->mutex_);
  state_->read_deadline.Set(deadline, session_->progress_);
}

void ChannelStream::SetWriteDeadline(TimePoint deadline) {
  const std::lock_guard lock(session_->mutex_);
  state_->write_deadline.Set(deadline, session_->progress_);
}

NetAddr ChannelStream::LocalAddr() const { return session_->carrier_->LocalAddr(); }
NetAddr ChannelStream::RemoteAddr() const { return session_->carrier_->RemoteAddr(); }

}  // namespace

std::string HostKey::Fingerprint() const {
  return "SHA256:" + Base64Encode(crypto::Sha256(blob), Base64::kRawStandard);
}

Result<HostKey> ParseAuthorizedKey(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 2) return Fail("ssh: not an authorized key: {}", line);
  Result<Bytes> blob = Base64Decode(fields[1]);
  if (!blob || blob->size() < 4) return Fail("ssh: not an authorized key: {}", line);
  const size_t length = LoadBigEndian<uint32_t>(*blob);
  if (length > blob->size() - 4 || AsText(ByteView(*blob).subspan(4, length)) != fields[0]) {
    return Fail("ssh: not an authorized key: {}", line);
  }
  return HostKey{std::string(fields[0]), std::move(*blob)};
}

Result<ConnectionPtr> Connection::Handshake(const Context& ctx, StreamPtr carrier,
                                            const ClientConfig& config) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { libssh2_init(0); });
  // The library wants a socket of its own, but only to look at: bytes go through the callbacks.
  const platform::SocketHandle placeholder =
      TRY(platform::OpenSocket(platform::SocketKind::kDatagram, IpAddr::LoopbackV4(), {}));
  const auto session = std::make_shared<Session>(std::move(carrier), placeholder);
  Status started = session->Start(config);
  if (started) started = session->Authenticate(ctx, config);
  if (!started) {
    session->Close();
    return Fail(started.error());
  }
  return session;
}

}  // namespace kestrune::ssh
