/*
 * Runs the handshake's messages over a buffered stream, in plain records until keys are set and in
 * protected ones afterwards. Writes only queue up; they go out together before the next record is
 * read or when the channel finishes. Reading feeds record contents to the assembler, from which
 * whole messages are taken. Finishing hands the stream and both ciphers to the connection, so the
 * channel is of no use after that.
 */
#include "core/wire/tls/record_channel.h"

#include "core/wire/tls/record_conn.h"

namespace kestrune::tls {
namespace {

constexpr std::array<uint8_t, 1> kChangeCipherSpec = {1};

Failure UnexpectedRecord() { return Refuse(Alert::kUnexpectedMessage, "unexpected record"); }

}  // namespace

Result<MutableBytes> PeekRecord(BufferedConn& stream) {
  const ByteView header = TRY(stream.Peek(kRecordHeaderSize));
  const size_t size = TRY(RecordSize(header));
  return stream.Peek(size);
}

Result<ContentType> RecordChannel::ReadRecord() {
  // The peer may be waiting for what is still queued, and then neither side would move.
  TRY(Flush());
  const MutableBytes raw = TRY(PeekRecord(*stream_));
  Record record{ContentType{raw[0]}, raw.subspan(kRecordHeaderSize)};
  // In TLS 1.3 a peer that gives up may not have the keys yet, and ChangeCipherSpec never has them.
  const bool may_be_plain =
      version_ == kVersionTls13 &&
      (record.type == ContentType::kAlert || record.type == ContentType::kChangeCipherSpec);
  if (reader_ && !may_be_plain) {
    // The min keeps the offset within a record that is too short, which Open then refuses.
    record = TRY(reader_->Open(raw.subspan(std::min(raw.size(), reader_->content_offset())), raw));
    if (record.type == ContentType::kChangeCipherSpec) return UnexpectedRecord();
  }
  // Plain records need this check, as RecordSize allows for the overhead of encryption.
  if (record.content.size() > kMaxPlaintext) {
    return Refuse(Alert::kRecordOverflow, "oversized record received");
  }

  if (record.type == ContentType::kHandshake) {
    TRY(incoming_.Add(record.content));
    idle_records_ = 0;
  } else if (record.type == ContentType::kAlert) {
    TRY(InterpretAlert(record.content, version_));
  } else if (record.type != ContentType::kChangeCipherSpec || !incoming_.empty() ||
             AsText(record.content) != AsText(kChangeCipherSpec)) {
    // Application data ends here, as does a ChangeCipherSpec that interrupts a message or isn't
    // the single byte 1.
    return UnexpectedRecord();
  }
  // A handshake record leaves the count at 1, so 31 other records may follow it and the 32nd is
  // refused.
  if (++idle_records_ > kMaxIdleRecords) return UnexpectedRecord();
  // Comes last because the record's content lies in the stream's buffer.
  stream_->Discard(raw.size());
  return record.type;
}

Result<Bytes> RecordChannel::ReadMessage() {
  while (true) {
    std::optional<Bytes> message = TRY(incoming_.Next());
    if (message) return std::move(*message);
    const ContentType type = TRY(ReadRecord());
    // TLS 1.3 ignores these records. In TLS 1.2 one marks a change of keys and is accepted only
    // through ReadChangeCipherSpec.
    if (type == ContentType::kChangeCipherSpec && version_ != kVersionTls13)
      return UnexpectedRecord();
  }
}

Status RecordChannel::ReadChangeCipherSpec() {
  while (incoming_.empty()) {
    if (TRY(ReadRecord()) == ContentType::kChangeCipherSpec) return {};
  }
  return Refuse(Alert::kUnexpectedMessage, "unexpected message when waiting for ChangeCipherSpec");
}

Status RecordChannel::SetReadKeys(Epoch, const TrafficSecret& secret) {
  // Leftover bytes came under the old keys and must not be joined with bytes under the new ones.
  if (!incoming_.empty()) {
    return Refuse(Alert::kUnexpectedMessage, "handshake data crosses a change of keys");
  }
  reader_.emplace(secret);
  return {};
}

void RecordChannel::SetWriteKeys(Epoch, const TrafficSecret& secret) { writer_.emplace(secret); }

void RecordChannel::WriteMessage(ByteView message) {
  // With a limit of 16384, a message of 20000 bytes becomes records of 16384 and 3616.
  for (size_t start = 0; start < message.size(); start += record_limit_) {
    WriteRecord(ContentType::kHandshake,
                message.subspan(start, std::min(record_limit_, message.size() - start)));
  }
}

// Stays unencrypted even when write keys are set.
void RecordChannel::WriteChangeCipherSpec() {
  WritePlainRecord(ContentType::kChangeCipherSpec, kChangeCipherSpec);
}

void RecordChannel::WriteRecord(ContentType type, ByteView content, size_t padding) {
  if (!writer_) return WritePlainRecord(type, content);
  writer_->SealTo(outgoing_, type, content, padding);
}

void RecordChannel::WritePlainRecord(ContentType type, ByteView content) {
  ByteWriter record;
  record.U8(static_cast<uint8_t>(type)).U16(version_ == 0 ? kVersionTls10 : kVersionTls12);
  outgoing_.Append(record.Prefixed(2, content).view());
}

Status RecordChannel::Flush() {
  // The queue is emptied before writing, so a failed write isn't repeated when Finish flushes its
  // alert.
  const Buffer records = std::exchange(outgoing_, {});
  return records.empty() ? Status() : stream_->Write(records);
}

Result<ConnPtr> RecordChannel::Finish(Result<Session> outcome) {
  // The connection gets no leftover handshake bytes from here, so they would be lost unnoticed.
  if (outcome && !incoming_.empty()) {
    outcome = Refuse(Alert::kUnexpectedMessage, "handshake data follows Finished");
  }
  if (!outcome) {
    if (const std::optional<Alert> alert = AlertFor(outcome.error())) {
      WriteRecord(ContentType::kAlert, AlertContent(*alert));
      stream_->SetWriteDeadline(After(kFarewellTimeout));
      (void)Flush();
    }
    // The handshake's own error is reported, whether or not the alert got through.
    return Fail(outcome.error());
  }
  TRY(Flush());
  // Both ciphers are dereferenced, so a successful handshake must have set keys in both
  // directions.
  return NewRecordConn(std::move(stream_), std::move(*outcome), std::move(*reader_),
                       std::move(*writer_), record_limit_);
}

}  // namespace kestrune::tls
