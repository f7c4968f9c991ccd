#include "core/Corvane/transport/tlsmirror/mirror.h"

#include <algorithm>

namespace kestrune::tlsmirror {
namespace {

constexpr size_t kBufferSize = 128 * 1024;
constexpr size_t kCopySize = 32 * 1024;

enum class Peeked { kNeedMore, kWhole, kNotHandshake };

Peeked PeekFirst(ByteView bytes, size_t& size) {
  if (bytes.size() < kRecordHeaderSize) return Peeked::kNeedMore;
  if (bytes[0] != kHandshake || bytes[1] == 0 || bytes[1] > 3 || (bytes[1] == 3 && bytes[2] > 3)) {
    return Peeked::kNotHandshake;
  }
  const size_t length = LoadBigEndian<uint16_t>(bytes.subspan(3));
  if (length > kMaxRecordBody) return Peeked::kNotHandshake;
  size = kRecordHeaderSize + length;
  return bytes.size() < size ? Peeked::kNeedMore : Peeked::kWhole;
}

}  // namespace

MirrorConn::MirrorConn(StreamPtr client, StreamPtr server, std::vector<uint16_t> explicit_suites)
    : explicit_suites_(std::move(explicit_suites)) {
  c2s_.c2s = true;
  c2s_.source = NewBufferedConn(client);
  c2s_.destination = server;
  s2c_.c2s = false;
  s2c_.source = NewBufferedConn(server);
  s2c_.destination = client;
  c2s_.source->SetReadAhead(kBufferSize);
  s2c_.source->SetReadAhead(kBufferSize);
}

// A stage of a pipeline: the records of a direction are read and opened, or written, while the
// layers above the hidden connection work on the ones before. The tasks meet the hidden connection
// only through its queues and locks.
void MirrorConn::Start() {
  const std::shared_ptr<MirrorConn> self = shared_from_this();
  const auto relay = [self] {
    if (!Spawn([self] { self->Worker(self->c2s_); }) ||
        !Spawn([self] { self->Worker(self->s2c_); })) {
      self->Close();
    }
    // Whatever ends the relay closes both ends, which stops the readers.
    Event never;
    (void)never.Wait(self->cancel_.context());
    self->Finish();
  };
  if (!Spawn(relay, Placement::kOtherLoop)) {
    Close();
    Finish();
  }
}

void MirrorConn::Finish() {
  if (on_close) on_close();
  c2s_.aborted ? c2s_.source->Abort() : c2s_.source->Close();
  s2c_.aborted ? s2c_.source->Abort() : s2c_.source->Close();
  c2s_.queue.Close();
  s2c_.queue.Close();
}

Result<std::pair<Bytes, Bytes>> MirrorConn::HandshakeRandom() const {
  const std::lock_guard lock(random_mutex_);
  if (client_random_.empty() || server_random_.empty()) {
    return Fail("tlsmirror: handshake random is not ready");
  }
  return std::pair(client_random_, server_random_);
}

Status MirrorConn::WaitFor(Event& event, const Context& ctx) const {
  CancelSource either(ctx);
  const CancelHook relay_end(cancel_.context(), [&] { either.Cancel(); });
  const Status waited = event.Wait(either.context());
  if (waited) return {};
  TRY(cancel_.context().Check());
  TRY(ctx.Check());
  return waited;
}

Result<size_t> MirrorConn::ExplicitNonceOverhead() const {
  if (!hello_seen_) TRY(WaitFor(const_cast<Event&>(explicit_ready_), {}));
  const std::lock_guard lock(random_mutex_);
  return tls12_explicit_ ? 8 : 0;
}

Status MirrorConn::WaitReady(bool c2s, const Context& ctx) const {
  const Direction& direction = c2s ? c2s_ : s2c_;
  return WaitFor(const_cast<Event&>(direction.ready), ctx);
}

Status MirrorConn::Insert(bool c2s, std::span<Record> records, const Context& ctx) {
  Direction& direction = c2s ? c2s_ : s2c_;
  std::vector<WriteTask> tasks;
  tasks.reserve(records.size());
  for (Record& record : records) tasks.push_back({std::move(record), {}, nullptr});
  const std::span<WriteTask> rest = std::span(tasks).subspan(direction.queue.TrySendMany(tasks));
  if (rest.empty()) return {};
  CancelSource either(ctx);
  const CancelHook relay_end(cancel_.context(), [&] { either.Cancel(); });
  for (WriteTask& task : rest) {
    const Status sent = direction.queue.Send(either.context(), std::move(task));
    if (!sent) {
      TRY(cancel_.context().Check());
      return sent;
    }
  }
  return {};
}

Status MirrorConn::Flush(bool c2s, const Context& ctx) {
  Direction& direction = c2s ? c2s_ : s2c_;
  const auto flushed = std::make_shared<Event>();
  TRY(direction.queue.Send(ctx, {std::nullopt, {}, nullptr, flushed}));
  return WaitFor(*flushed, ctx);
}

NetAddr MirrorConn::NetworkLocalAddr(bool client_side) const {
  return client_side ? s2c_.source->LocalAddr() : c2s_.source->LocalAddr();
}

NetAddr MirrorConn::NetworkRemoteAddr(bool client_side) const {
  return client_side ? s2c_.source->RemoteAddr() : c2s_.source->RemoteAddr();
}

Status MirrorConn::CopyRest(Direction& direction) {
  Bytes buffer(kCopySize);
  while (true) {
    const Result<size_t> read = direction.source->Read(buffer);
    if (!read) {
      NoteReset(direction, read.error());
      return read.error().Is(kErrEof) ? Status() : Fail(read.error());
    }
    if (*read > 0) TRY(direction.destination->Write(ByteView(buffer).first(*read)));
  }
}

void MirrorConn::EndDirection(Direction& direction) {
  // Nothing more goes this way: hidden records offered now fail rather than wait unsent.
  direction.queue.Close();
  direction.passed_end = true;
  direction.ended.Set();
  if (!direction.destination->CloseWrite() || ++ended_ == 2) Close();
}

// Before the handshake, so for a stream that no end of ours speaks: it is copied as a plain relay
// copies it, and an end that has said all it will still gets its answer.
void MirrorConn::FallbackDirect(Direction& direction, ByteView raw) {
  if ((raw.empty() || direction.destination->Write(raw)) && CopyRest(direction)) {
    return EndDirection(direction);
  }
  Close();
}

void MirrorConn::FallbackQueued(Direction& direction, Bytes raw) {
  (void)direction.queue.Send(cancel_.context(), {std::nullopt, std::move(raw), direction.source});
}

// Forwards the bytes of the first record as they come, and gives it whole, with the part of it
// that has not been forwarded yet.
Result<Record> MirrorConn::CaptureFirst(Direction& direction, Bytes& raw) {
  BufferedConn& source = *direction.source;
  size_t forwarded = 0;
  while (true) {
    TRY(cancel_.context().Check());
    if (const Result<MutableBytes> more = source.Peek(source.Buffered() + 1); !more) {
      NoteReset(direction, more.error());
      const ByteView held = source.PeekBuffered();
      const bool ended = more.error().Is(kErrEof) || more.error().Is(kErrUnexpectedEof);
      if (direction.destination->Write(held.subspan(forwarded)) && ended) {
        EndDirection(direction);
      } else {
        Close();
      }
      return Fail("tlsmirror: the stream ended before its first record");
    }
    const ByteView held = source.PeekBuffered();
    size_t size = 0;
    switch (PeekFirst(held, size)) {
      case Peeked::kNeedMore:
        if (const Status written = direction.destination->Write(held.subspan(forwarded));
            !written) {
          Close();
          return Fail(written.error());
        }
        forwarded = held.size();
        continue;
      case Peeked::kNotHandshake:
        // What was not forwarded yet is still buffered, and the copy begins with it.
        source.Discard(forwarded);
        FallbackDirect(direction, {});
        return Fail("tlsmirror: unexpected first tls record type");
      case Peeked::kWhole: {
        raw.assign(held.begin() + forwarded, held.begin() + size);
        Record record{held[0],
                      {held[1], held[2]},
                      Buffer::CopyOf(held.subspan(kRecordHeaderSize, size - kRecordHeaderSize))};
        source.Discard(size);
        return record;
      }
    }
  }
}

void MirrorConn::Worker(Direction& direction) {
  Bytes raw;
  Result<Record> first = CaptureFirst(direction, raw);
  if (!first) return;
  const ByteView body = first->fragment;
  if (direction.c2s) {
    if (body.size() < 38 || body[0] != 1) return FallbackDirect(direction, raw);
    const std::lock_guard lock(random_mutex_);
    client_random_.assign(body.begin() + 6, body.begin() + 38);
  } else {
    if (body.size() < 41 || body[0] != 2) return FallbackDirect(direction, raw);
    const size_t session = body[38];
    if (body.size() < 41 + session) return FallbackDirect(direction, raw);
    const uint16_t suite = LoadBigEndian<uint16_t>(body.subspan(39 + session));
    {
      const std::lock_guard lock(random_mutex_);
      server_random_.assign(body.begin() + 6, body.begin() + 38);
      tls12_explicit_ = std::ranges::find(explicit_suites_, suite) != explicit_suites_.end();
    }
    hello_seen_ = true;
    explicit_ready_.Set();
    if (hooks.s2c) {
      // What goes on is `raw`, whatever the hook makes of the hello.
      RecordView hello = first->View();
      if (!hooks.s2c(hello)) return FallbackDirect(direction, raw);
    }
  }
  if (!raw.empty() && !direction.destination->Write(raw)) return Close();
  const std::shared_ptr<MirrorConn> self = shared_from_this();
  if (!Spawn([self, &direction] { self->Writer(direction); })) return Close();

  const MessageHook& hook = direction.c2s ? hooks.c2s : hooks.s2c;
  bool after_change = false;
  while (cancel_.context().Check().has_value()) {
    // The record stays in the reader's buffer until it is dropped, taken or passed on as it is.
    Result<RecordView> record = PeekRecord(*direction.source, raw);
    if (!record) {
      if (record.error().Is(kErrUnexpectedEof)) direction.cut = true;
      NoteReset(direction, record.error());
      return FallbackQueued(direction, std::move(raw));
    }
    const auto refuse = [&] {
      Bytes wire = record->Wire();
      direction.source->Discard(wire.size());
      FallbackQueued(direction, std::move(wire));
    };
    if (record->type == kHandshake && after_change &&
        (record->fragment.size() < 8 ||
         std::any_of(record->fragment.begin(), record->fragment.begin() + 8,
                     [](uint8_t byte) { return byte != 0; }))) {
      return refuse();
    }
    if (direction.c2s && record->type == kChangeCipherSpec && !hello_seen_) return refuse();
    if (hook) {
      const Result<bool> drop = hook(*record);
      if (!drop) return refuse();
      if (*drop) {
        direction.source->Discard(record->WireSize());
        continue;
      }
    }
    const uint8_t type = record->type;
    Record taken = record->Copy();
    direction.source->Discard(record->WireSize());
    if (!direction.queue.Send(cancel_.context(), {std::move(taken), {}, nullptr})) return Close();
    bool explicit_mode;
    {
      const std::lock_guard lock(random_mutex_);
      explicit_mode = tls12_explicit_;
    }
    if (type == kChangeCipherSpec && explicit_mode) {
      after_change = true;
      continue;
    }
    if (type == kApplicationData || (type == kHandshake && after_change)) direction.ready.Set();
    after_change = false;
  }
}

// Records that have waited in the queue together go out in one write, which delays none of them.
void MirrorConn::Writer(Direction& direction) {
  const MessageHook& transmit = direction.c2s ? hooks.c2s_tx : hooks.s2c_tx;
  std::vector<Record> taken;
  const auto write_taken = [&] {
    if (taken.empty()) return true;
    const Status written = WriteRecords(*direction.destination, taken);
    taken.clear();
    return written.has_value();
  };
  while (true) {
    std::optional<WriteTask> task = direction.queue.TryReceive();
    if (!task) {
      if (!write_taken()) return Close();
      Result<WriteTask> waited = direction.queue.Receive(cancel_.context());
      if (!waited) return;
      task = std::move(*waited);
    }
    if (task->flushed) {
      if (!write_taken()) return Close();
      task->flushed->Set();
      continue;
    }
    if (task->record) {
      Record& record = *task->record;
      if (record.inserted && record.fragment.size() >= 8 &&
          (record.type == kAlert || record.type == kApplicationData)) {
        const std::lock_guard lock(random_mutex_);
        if (tls12_explicit_) {
          StoreBigEndian<uint64_t>(record.fragment, ++direction.explicit_nonce);
        }
      }
      if (transmit) {
        RecordView view = record.View();
        const Result<bool> drop = transmit(view);
        if (!drop) return Close();
        if (*drop) continue;
      }
      const bool alert = record.type == kAlert;
      taken.push_back(std::move(*task->record));
      if (alert) {
        (void)write_taken();
        return Close();
      }
      if (taken.size() == kMostRecordsAWrite && !write_taken()) return Close();
    }
    if ((!task->raw.empty() || task->fallback) && !write_taken()) return Close();
    if (!task->raw.empty() && !direction.destination->Write(task->raw)) return Close();
    if (task->fallback) {
      // A source that ended cleanly leaves the way back open for the answer to what it said.
      if (CopyRest(direction)) return EndDirection(direction);
      return Close();
    }
  }
}

}  // namespace kestrune::tlsmirror
