#include "core/wire/tls/record_conn.h"

#include <atomic>

#include "core/runtime/sync.h"
#include "core/wire/tls/messages.h"
#include "core/wire/tls/record_channel.h"

namespace kestrune::tls {
namespace {

constexpr size_t kReadAhead = 128 * 1024;
constexpr size_t kMaxWriteBatch = 15 * kMaxPlaintext;  // sealed, it still fits a pooled buffer
// Tickets and other records that carry no data are smaller than this.
constexpr size_t kSmallRecord = 2048;
// AES-GCM is safe for 2^24.5 full records under one key (RFC 8446, 5.5).
constexpr uint64_t kRecordsPerKey = 1 << 24;

// Hands out the bytes of several parts in order.
class PartsCursor {
 public:
  explicit PartsCursor(std::span<const ByteView> parts) : parts_(parts) {
    for (const ByteView part : parts) remaining_ += part.size();
  }

  size_t remaining() const { return remaining_; }

  // The next `scratch.size()` bytes: where they lie if they span at most three parts, else in
  // `scratch`. A record that spans a frame's header needs no copy then.
  std::array<ByteView, 3> Take(MutableBytes scratch) {
    const PartsCursor start = *this;
    std::array<ByteView, 3> pieces;
    size_t left = scratch.size();
    for (ByteView& piece : pieces) {
      if (left == 0) return pieces;
      piece = TakeFromOnePart(left);
      left -= piece.size();
    }
    if (left == 0) return pieces;
    *this = start;
    for (MutableBytes rest = scratch; !rest.empty();) {
      rest = rest.subspan(CopyBytes(rest, TakeFromOnePart(rest.size())));
    }
    return {scratch, {}, {}};
  }

 private:
  ByteView TakeFromOnePart(size_t most) {
    while (current_.empty()) {
      current_ = parts_.front();
      parts_ = parts_.subspan(1);
    }
    const ByteView piece = current_.first(std::min(most, current_.size()));
    current_ = current_.subspan(piece.size());
    remaining_ -= piece.size();
    return piece;
  }

  std::span<const ByteView> parts_;
  ByteView current_;
  size_t remaining_ = 0;
};

class RecordConn final : public LayerOver<Conn, BufferedConn> {
 public:
  RecordConn(BufferedConnPtr stream, Session session, RecordCipher reader, RecordCipher writer,
             size_t record_limit)
      : LayerOver(std::move(stream)),
        session_(std::move(session)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        record_limit_(record_limit) {
    inner_->SetReadAhead(kReadAhead);
  }

  const ConnectionState& state() const override { return session_.state; }
  Result<crypto::Secret> ExportKeyingMaterial(std::string_view label, ByteView context,
                                              size_t size) const override {
    return session_.exporter.Export(label, context, size);
  }
  Stream& Beneath() override { return *inner_; }
  size_t Unread() const override { return unread_; }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }

  // Small records are opened here, so that a ticket doesn't leave the reader waiting in Read with
  // its buffer.
  Status WaitReadable() override {
    while (unread_ == 0 && !read_failure_) {
      const Result<MutableBytes> record = AwaitRecord();
      if (!record)
        return read_failure_ || record.error().Is(kErrEof) ? Status() : Fail(record.error());
      if (record->size() > kSmallRecord) break;
      OpenInPlace(*record);
    }
    return {};
  }

  Result<size_t> Read(MutableBytes buffer) override {
    if (closed_) return Fail(kErrClosed);
    MutableBytes room = buffer;
    while (room.size() == buffer.size() && !room.empty()) {
      if (unread_ > 0) {
        room = room.subspan(TakeUnread(room));
      } else if (read_failure_) {
        return Fail(*read_failure_);
      } else {
        const MutableBytes record = TRY(AwaitRecord());
        if (!OpenInto(room, record)) OpenInPlace(record);
      }
    }
    while (unread_ == 0 && !read_failure_ && !room.empty()) {
      const ByteView record = BufferedRecord();
      if (record.empty() || !OpenInto(room, record)) break;
    }
    return buffer.size() - room.size();
  }

  Status Write(ByteView bytes) override { return WriteParts({&bytes, 1}); }

  Status WriteParts(std::span<const ByteView> parts) override {
    const std::lock_guard lock(write_mutex_);
    if (closed_) return Fail(kErrClosed);
    if (write_failure_) return Fail(*write_failure_);
    for (PartsCursor cursor(parts); cursor.remaining() > 0;) {
      const Status written = inner_->Write(SealBatch(cursor));
      if (written) continue;
      write_failure_ = written.error();
      return written;
    }
    return {};
  }

  Status CloseWrite() override {
    const std::lock_guard lock(write_mutex_);
    return SendLastAlert(Alert::kCloseNotify);
  }

  void Close() override {
    if (!closed_.exchange(true)) TrySendLastAlert(Alert::kCloseNotify);
    inner_->Close();
  }

  // A connection that broke ends without close_notify, which every peer takes for a truncation,
  // and ends the stream beneath as broken too.
  void Abort() override {
    closed_.store(true);
    inner_->Abort();
  }

 private:
  Result<MutableBytes> AwaitRecord() {
    Result<MutableBytes> record = PeekRecord(*inner_);
    if (!record && AlertFor(record.error())) FailReading(record.error());
    return record;
  }

  // Empty unless a whole record has arrived.
  ByteView BufferedRecord() {
    const ByteView buffered = inner_->PeekBuffered();
    if (buffered.size() < kRecordHeaderSize) return {};
    const size_t size = RecordSize(buffered).value_or(SIZE_MAX);
    return size <= buffered.size() ? buffered.first(size) : ByteView();
  }

  // Adds a record's data to the reader's buffer. False, with nothing changed, for a record that
  // doesn't fit or doesn't open. The latter is no fault yet: after the last record that the reader
  // wants, the peer may have left TLS.
  bool OpenInto(MutableBytes& room, ByteView sealed) {
    if (reader_.OpenedSize(sealed.size()) > room.size()) return false;
    const Result<Record> record = reader_.Open(room, sealed);
    if (!record) return false;
    room = room.subspan(Accept(*record));
    inner_->Discard(sealed.size());
    return true;
  }

  // Leaves a record's data at the front of the stream's buffer.
  void OpenInPlace(MutableBytes sealed) {
    const size_t offset = std::min(sealed.size(), reader_.content_offset());
    const Result<Record> record = reader_.Open(sealed.subspan(offset), sealed);
    if (!record) return FailReading(record.error());
    unread_ = Accept(*record);
    trailer_ = sealed.size() - offset - unread_;
    inner_->Discard(unread_ > 0 ? offset : sealed.size());
  }

  size_t TakeUnread(MutableBytes room) {
    const size_t count = CopyBytes(room, inner_->PeekBuffered().first(unread_));
    unread_ -= count;
    inner_->Discard(count + (unread_ == 0 ? trailer_ : 0));
    return count;
  }

  // Gives how many bytes of data the record has.
  size_t Accept(const Record& record) {
    if (record.type == ContentType::kApplicationData && !record.content.empty() &&
        messages_.empty()) {
      idle_records_ = 0;
      return record.content.size();
    }
    if (const Status handled = HandleControl(record); !handled) FailReading(handled.error());
    return 0;
  }

  Status HandleControl(const Record& record) {
    if (++idle_records_ > kMaxIdleRecords) {
      return Refuse(Alert::kUnexpectedMessage, "too many records without data");
    }
    if (record.type == ContentType::kAlert)
      return InterpretAlert(record.content, reader_.version());
    if (record.type == ContentType::kApplicationData && messages_.empty()) return {};
    if (record.type != ContentType::kHandshake || reader_.version() != kVersionTls13) {
      return Refuse(Alert::kUnexpectedMessage, "unexpected record");
    }
    TRY(messages_.Add(record.content));
    while (const std::optional<Bytes> message = TRY(messages_.Next())) {
      if (session_.side == Side::kClient && IsMessage(*message, MessageType::kNewSessionTicket))
        continue;
      TRY(HandleKeyUpdate(*message));
    }
    return {};
  }

  Status HandleKeyUpdate(ByteView message) {
    const ByteView body = TRY(BodyOf(message, MessageType::kKeyUpdate));
    if (body.size() != 1 || body[0] > 1) return Refuse(Alert::kDecodeError, "malformed KeyUpdate");
    if (!messages_.empty()) {
      return Refuse(Alert::kUnexpectedMessage, "handshake data crosses a change of keys");
    }
    reader_.Update();
    // The answer is due before our next data, so the writer can send it.
    if (body[0] == 1) update_requested_ = true;
    return {};
  }

  void FailReading(const Error& error) {
    read_failure_ = error;
    if (const std::optional<Alert> alert = AlertFor(error)) TrySendLastAlert(*alert);
  }

  Buffer SealBatch(PartsCursor& cursor) {
    constexpr std::array<uint8_t, 5> kKeyUpdate = {uint8_t(MessageType::kKeyUpdate), 0, 0, 1, 0};
    size_t left = std::min(cursor.remaining(), kMaxWriteBatch);
    const size_t most_records = left / record_limit_ + 2;
    Buffer batch(left + kKeyUpdate.size() + most_records * RecordCipher::kMaxOverhead);
    MutableBytes room = batch;
    if (writer_.version() == kVersionTls13 &&
        (update_requested_.exchange(false) || writer_.sequence() >= kRecordsPerKey)) {
      room = room.subspan(writer_.Seal(room, ContentType::kHandshake, kKeyUpdate));
      writer_.Update();
    }
    while (left > 0) {
      const MutableBytes scratch =
          room.subspan(writer_.content_offset(), std::min(left, record_limit_));
      const std::array<ByteView, 3> content = cursor.Take(scratch);
      room = room.subspan(writer_.SealPieces(room, ContentType::kApplicationData, content));
      left -= scratch.size();
    }
    batch.Truncate(batch.size() - room.size());
    return batch;
  }

  // With the write lock held.
  Status SendLastAlert(Alert alert) {
    if (write_failure_) return {};
    write_failure_ = Error(kErrBrokenPipe, "tls: protocol is shutdown");
    Buffer record;
    writer_.SealTo(record, ContentType::kAlert, AlertContent(alert));
    return inner_->Write(record);
  }

  // A writer at work is stuck behind a peer that isn't reading, or about to be cut off anyway.
  void TrySendLastAlert(Alert alert) {
    const std::unique_lock lock(write_mutex_, std::try_to_lock);
    if (!lock || write_failure_) return;
    inner_->SetWriteDeadline(After(kFarewellTimeout));
    (void)SendLastAlert(alert);
  }

  const Session session_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> update_requested_ = false;

  RecordCipher reader_;
  // Decrypted data at the front of the stream's buffer, and the rest of its record after that.
  size_t unread_ = 0;
  size_t trailer_ = 0;
  MessageAssembler messages_;
  int idle_records_ = 0;
  std::optional<Error> read_failure_;

  Mutex write_mutex_;
  RecordCipher writer_;
  const size_t record_limit_;
  std::optional<Error> write_failure_;
};

}  // namespace

ConnPtr NewRecordConn(BufferedConnPtr stream, Session session, RecordCipher reader,
                      RecordCipher writer, size_t record_limit) {
  return std::make_shared<RecordConn>(std::move(stream), std::move(session), std::move(reader),
                                      std::move(writer), record_limit);
}

ConnectionState GetTLSConnectionState(StreamBase& stream) {
  const Conn* conn = FindUpstream<Conn>(stream);
  return conn != nullptr ? conn->state() : ConnectionState();
}

}  // namespace kestrune::tls
