#include "core/wire/restls/record_conn.h"

#include "core/runtime/offloaded_stream.h"
#include "core/runtime/sync.h"
#include "platform/random.h"

namespace kestrune::restls {
namespace {

constexpr size_t kMaxData = 16384 - kRestlsHeaderSize;
// Enough for several whole records at once, which a read then hands up together.
constexpr size_t kBulkReadAhead = 128 * 1024;
constexpr uint8_t kAlert = 0x15;

class RecordConn final : public StreamLayerOver<BufferedConn> {
 public:
  RecordConn(BufferedConnPtr conn, RecordAuth send, RecordAuth receive, RecordSettings settings)
      : StreamLayerOver(std::move(conn)),
        send_(std::move(send)),
        receive_(std::move(receive)),
        settings_(std::move(settings)) {
    inner_->SetReadAhead(kBulkReadAhead);
  }

  // Gives as many of the buffered records as fit, so that the loop above moves them in one go.
  Result<size_t> Read(MutableBytes buffer) override {
    if (!pending_.empty()) return pending_.MoveTo(buffer);
    if (deferred_) return Fail(*std::exchange(deferred_, std::nullopt));
    if (buffer.empty()) return 0;
    size_t count = 0;
    while (count == 0 ||
           (count < buffer.size() && pending_.empty() && !deferred_ && HasWholeRecord())) {
      const Result<size_t> taken = TakeRecord(buffer.subspan(count));
      if (!taken) {
        if (count == 0) return Fail(taken.error());
        deferred_ = taken.error();  // after what was whole before it
        break;
      }
      count += *taken;
    }
    return count;
  }

  Status Write(ByteView bytes) override { return WriteParts({&bytes, 1}); }

  // The records are shaped as they would be for the parts joined, and go beneath many to a
  // gathered write, each pointing at the pieces of the parts that it carries.
  Status WriteParts(std::span<const ByteView> parts) override {
    const std::lock_guard lock(write_mutex_);
    size_t waiting = 0;
    for (const ByteView part : parts) waiting += part.size();
    gathered_.clear();
    paddings_.clear();
    size_t records = 0;
    size_t offset = 0;  // into the first part
    do {
      const auto [size, padding, command] = Shape(waiting);
      gathered_.emplace_back();  // the head, once the body is known
      const size_t body_at = gathered_.size();
      for (size_t left = size; left > 0;) {
        while (offset == parts.front().size()) {
          parts = parts.subspan(1);
          offset = 0;
        }
        const size_t take = std::min(left, parts.front().size() - offset);
        gathered_.push_back(parts.front().subspan(offset, take));
        offset += take;
        left -= take;
      }
      if (padding > 0) {
        Bytes& filler = paddings_.emplace_back(padding);
        platform::FillRandom(filler);
        gathered_.push_back(filler);
      }
      RecordAuth::Head& head = heads_[records++];
      const size_t head_size =
          send_.SealHead(std::span(gathered_).subspan(body_at), size, command, head);
      gathered_[body_at - 1] = ByteView(head).first(head_size);
      waiting -= size;
      if (records == heads_.size() || waiting == 0) {
        TRY(inner_->WriteParts(gathered_));
        gathered_.clear();
        paddings_.clear();
        records = 0;
      }
    } while (waiting > 0);
    return {};
  }

  Status WaitReadable() override {
    return pending_.empty() && !deferred_ ? inner_->WaitReadable() : Status();
  }

  // Without an alert: the connection's reset tells the peer that the stream broke.
  void Abort() override { inner_->Abort(); }

 private:
  struct Shaped {
    size_t size;
    size_t padding;
    uint16_t command;
  };

  // How much of `waiting` bytes the next record carries, and how it is padded: by the script's
  // line for the record, and after the script by the minimum length.
  Shaped Shape(size_t waiting) const {
    const std::vector<ScriptLine>& lines = settings_.script.lines;
    if (send_.counter() < lines.size()) {
      const ScriptLine& line = lines[send_.counter()];
      const size_t target = std::min(line.Target(), kMaxData);
      const size_t size = std::min(waiting, target);
      return {size, target - size,
              static_cast<uint16_t>(line.response == 0 ? 0 : 0x0100 | line.response)};
    }
    const size_t size = std::min(waiting, kMaxData);
    const size_t least = settings_.min_record_len + platform::RandomBelow(100);
    return {size, size < least ? std::min(least, kMaxData) - size : 0, 0};
  }

  bool HasWholeRecord() {
    const ByteView held = inner_->PeekBuffered();
    return held.size() >= kHeaderSize &&
           held.size() >= kHeaderSize + LoadBigEndian<uint16_t>(held.subspan(3));
  }

  // Takes the next record, whose data goes into `out` and whatever does not fit into pending_.
  // Gives how much went into `out`: nothing for a record that carries none, or that is the site's.
  Result<size_t> TakeRecord(MutableBytes out) {
    const MutableBytes header = TRY(inner_->Peek(kHeaderSize));
    const size_t size = kHeaderSize + LoadBigEndian<uint16_t>(header.subspan(3));
    const MutableBytes record = TRY(inner_->Peek(size));
    if (record[0] == kAlert) return Fail(kErrEof);
    const std::optional<RecordAuth::Opened> opened = receive_.Open(record);
    if (!opened) {
      if (!settings_.skips_foreign) return Fail(kErrEof);
      receive_.Skip();
      inner_->Discard(size);
      return 0;
    }
    const size_t count = CopyBytes(out, opened->data);
    if (count < opened->data.size()) pending_ = Buffer::CopyOf(opened->data.subspan(count));
    const uint16_t command = opened->command;
    inner_->Discard(size);
    Status answered;
    if (command >> 8 == 1) {
      answered = Answer(command & 0xff);
    } else if (command != 0) {
      answered = Fail("restls: invalid command {:04x}", command);
    }
    if (!answered) {
      // The data came before the failure, and is given first.
      if (count == 0) return Fail(answered.error());
      deferred_ = answered.error();
    }
    return count;
  }

  // The peer asked for records: it gets them at once, empty where there is nothing to send.
  Status Answer(size_t count) {
    const std::lock_guard lock(write_mutex_);
    for (size_t i = 0; i < count; ++i) {
      const auto [size, padding, command] = Shape(0);
      TRY(inner_->Write(send_.Seal({}, command, padding)));
    }
    return {};
  }

  RecordAuth send_;
  RecordAuth receive_;
  const RecordSettings settings_;
  Buffer pending_;
  std::optional<Error> deferred_;
  Mutex write_mutex_;
  // The writer's, kept for their capacity: a write's records, each its head and then the pieces
  // of its body, and their padding, whose storage stays put as the vector grows.
  std::array<RecordAuth::Head, 32> heads_;
  std::vector<ByteView> gathered_;
  std::vector<Bytes> paddings_;
};

}  // namespace

StreamPtr NewRecordConn(BufferedConnPtr conn, RecordAuth send, RecordAuth receive,
                        RecordSettings settings) {
  // Hashing every record costs more than the inner protocol's own encryption, and the
  // connection's system calls about as much again: a loop of their own takes each, so that the
  // three overlap.
  const BufferedConnPtr records = NewBufferedConn(NewOffloadedStream(std::move(conn)));
  return NewOffloadedStream(std::make_shared<RecordConn>(records, std::move(send),
                                                         std::move(receive), std::move(settings)));
}

}  // namespace kestrune::restls
