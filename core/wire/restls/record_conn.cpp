#include "core/wire/restls/record_conn.h"

#include "core/runtime/offloaded_stream.h"
#include "core/runtime/sync.h"
#include "platform/random.h"

namespace kestrune::restls {
namespace {

constexpr size_t kMaxData = 16384 - kRestlsHeaderSize;
constexpr uint8_t kAlert = 0x15;

class RecordConn final : public StreamLayerOver<BufferedConn> {
 public:
  RecordConn(BufferedConnPtr conn, RecordAuth send, RecordAuth receive, RecordSettings settings)
      : StreamLayerOver(std::move(conn)),
        send_(std::move(send)),
        receive_(std::move(receive)),
        settings_(std::move(settings)) {
    inner_->SetReadAhead(64 * 1024);
  }

  Result<size_t> Read(MutableBytes buffer) override {
    while (pending_.empty()) TRY(Fill());
    return pending_.MoveTo(buffer);
  }

  Status Write(ByteView bytes) override { return WriteParts({&bytes, 1}); }

  // The records are shaped as they would be for the parts joined, each taking what it carries in
  // place where one part holds it all.
  Status WriteParts(std::span<const ByteView> parts) override {
    const std::lock_guard lock(write_mutex_);
    size_t waiting = 0;
    for (const ByteView part : parts) waiting += part.size();
    size_t offset = 0;  // into the first part
    Buffer gathered;
    const auto take = [&](size_t size) -> ByteView {
      while (!parts.empty() && offset == parts.front().size()) {
        parts = parts.subspan(1);
        offset = 0;
      }
      if (size == 0) return {};
      if (parts.front().size() - offset >= size) {
        offset += size;
        return parts.front().subspan(offset - size, size);
      }
      gathered = Buffer(size);
      for (size_t filled = 0; filled < size;) {
        if (offset == parts.front().size()) {
          parts = parts.subspan(1);
          offset = 0;
        }
        const size_t count =
            CopyBytes(gathered.span().subspan(filled), parts.front().subspan(offset));
        filled += count;
        offset += count;
      }
      return gathered.view();
    };
    do {
      const auto [size, padding, command] = Shape(waiting);
      TRY(inner_->Write(send_.Seal(take(size), command, padding)));
      waiting -= size;
    } while (waiting > 0);
    return {};
  }

  Status WaitReadable() override { return pending_.empty() ? inner_->WaitReadable() : Status(); }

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

  Status Fill() {
    const MutableBytes header = TRY(inner_->Peek(kHeaderSize));
    const size_t size = kHeaderSize + LoadBigEndian<uint16_t>(header.subspan(3));
    const MutableBytes record = TRY(inner_->Peek(size));
    if (record[0] == kAlert) return Fail(kErrEof);
    const std::optional<RecordAuth::Opened> opened = receive_.Open(record);
    if (!opened) {
      if (!settings_.skips_foreign) return Fail(kErrEof);
      receive_.Skip();
      inner_->Discard(size);
      return {};
    }
    pending_ = Buffer::CopyOf(opened->data);
    const uint16_t command = opened->command;
    inner_->Discard(size);
    if (command >> 8 == 1)
      TRY(Answer(command & 0xff));
    else if (command != 0)
      return Fail("restls: invalid command {:04x}", command);
    return {};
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
  Mutex write_mutex_;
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
