#include "core/Corvane/transport/shadowtls/record.h"

#include <mutex>

#include "core/runtime/offloaded_stream.h"
#include "core/runtime/sync.h"
#include "core/wire/crypto/secret.h"
#include "platform/random.h"

namespace kestrune::shadowtls {
namespace {

// Enough for several whole records at once.
constexpr size_t kBulkReadAhead = 128 * 1024;

std::array<uint8_t, kHeaderSize> Header(uint8_t type, size_t length) {
  return {type, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// Records that go to the stream beneath in one gathered write.
constexpr size_t kRecordsPerWrite = 32;

using RecordHead = std::array<uint8_t, kHeaderSize + kTagSize>;

// Sends the parts as records of at most kMaxBody bytes each, many to a gathered write, without
// copying them. `head` fills in what goes before a record's body (its header, and whatever else
// the record carries) and gives its size.
template <typename Head>
Status WriteRecords(Stream& out, std::span<const ByteView> parts, Head head) {
  std::array<RecordHead, kRecordsPerWrite> heads;
  std::vector<ByteView> gathered;  // for each record its head, then the pieces of its body
  size_t records = 0;
  size_t body_at = 0;  // where the open record's body begins in `gathered`
  size_t size = 0;     // of the open record's body
  const auto close_record = [&]() -> Status {
    RecordHead& room = heads[records++];
    const std::span<const ByteView> body = std::span<const ByteView>(gathered).subspan(body_at);
    gathered[body_at - 1] = ByteView(room).first(head(body, size, room));
    size = 0;
    if (records < kRecordsPerWrite) return {};
    TRY(out.WriteParts(gathered));
    gathered.clear();
    records = 0;
    return {};
  };
  for (ByteView part : parts) {
    while (!part.empty()) {
      if (size == 0) {
        gathered.emplace_back();
        body_at = gathered.size();
      }
      const size_t take = std::min(part.size(), kMaxBody - size);
      gathered.push_back(part.first(take));
      size += take;
      part = part.subspan(take);
      if (size == kMaxBody) TRY(close_record());
    }
  }
  if (size > 0) TRY(close_record());
  return gathered.empty() ? Status() : out.WriteParts(gathered);
}

// The stream's end between records is the end of the data, and inside one, once `begun`, a cut.
Result<size_t> InRecord(Result<size_t> read, bool begun) {
  if (!read && begun && read.error().Is(kErrEof)) return Fail(kErrUnexpectedEof);
  return read;
}

size_t TotalSize(std::span<const ByteView> parts) {
  size_t total = 0;
  for (const ByteView part : parts) total += part.size();
  return total;
}

class ShadowConn final : public StreamLayer {
 public:
  using StreamLayer::StreamLayer;

  Result<size_t> Read(MutableBytes buffer) override {
    if (remaining_ == 0) {
      while (header_offset_ < header_.size()) {
        header_offset_ += TRY(InRecord(inner_->Read(MutableBytes(header_).subspan(header_offset_)),
                                       header_offset_ > 0));
      }
      header_offset_ = 0;
      if (header_[0] != kApplicationData) {
        return Fail("shadow-tls: unexpected TLS record type: {}", header_[0]);
      }
      remaining_ = LoadBigEndian<uint16_t>(ByteView(header_).subspan(3));
      if (remaining_ == 0 || buffer.empty()) return 0;
    }
    const size_t read =
        TRY(InRecord(inner_->Read(buffer.first(std::min(buffer.size(), remaining_))), true));
    remaining_ -= read;
    return read;
  }

  Status Write(ByteView bytes) override { return WriteParts(std::span<const ByteView>(&bytes, 1)); }

  Status WriteParts(std::span<const ByteView> parts) override {
    const std::lock_guard lock(write_mutex_);
    const auto header = [](std::span<const ByteView>, size_t size, RecordHead& room) {
      CopyBytes(room, Header(kApplicationData, size));
      return kHeaderSize;
    };
    if (TotalSize(parts) == 0) return kestrune::WriteParts(*inner_, {Header(kApplicationData, 0)});
    return WriteRecords(*inner_, parts, header);
  }

  Status WaitReadable() override { return remaining_ > 0 ? Status() : inner_->WaitReadable(); }
  // A record says nothing of the stream's end, which the connection beneath tells.
  void Abort() override { inner_->Abort(); }

 private:
  size_t remaining_ = 0;
  std::array<uint8_t, kHeaderSize> header_{};
  size_t header_offset_ = 0;
  Mutex write_mutex_;
};

class VerifiedConn final : public StreamLayerOver<BufferedConn> {
 public:
  VerifiedConn(BufferedConnPtr conn, VerifiedKeys keys)
      : StreamLayerOver(std::move(conn)), keys_(std::move(keys)) {}

  // Gives as many of the buffered records as fit, so that a relay moves them in one go.
  Result<size_t> Read(MutableBytes buffer) override {
    if (!pending_.empty()) return pending_.MoveTo(buffer);
    if (deferred_) return Fail(*std::exchange(deferred_, std::nullopt));
    size_t count = 0;
    do {
      const Result<ByteView> next = Fill(count == 0);
      if (!next) {
        if (count == 0) return Fail(next.error());
        deferred_ = next.error();  // after what was whole before it
        return count;
      }
      const ByteView body = *next;
      if (body.empty()) return count;
      if (body.size() > buffer.size() - count) {
        // Verified already, so kept: the chained tag cannot be checked twice.
        pending_ = Buffer::CopyOf(body);
        inner_->Discard(kHeaderSize + kTagSize + body.size());
        return count + pending_.MoveTo(buffer.subspan(count));
      }
      count += CopyBytes(buffer.subspan(count), body);
      inner_->Discard(kHeaderSize + kTagSize + body.size());
    } while (count < buffer.size());
    return count;
  }

  Status Write(ByteView bytes) override { return WriteParts(std::span<const ByteView>(&bytes, 1)); }

  Status WriteParts(std::span<const ByteView> parts) override {
    const std::lock_guard lock(write_mutex_);
    const auto head = [this](std::span<const ByteView> body, size_t size, RecordHead& room) {
      for (const ByteView piece : body) keys_.add.Update(piece);
      const Bytes tag = HmacPrefix(keys_.add, kTagSize);
      keys_.add.Update(tag);
      CopyBytes(room, Header(kApplicationData, size + kTagSize));
      CopyBytes(MutableBytes(room).subspan(kHeaderSize), tag);
      return kHeaderSize + kTagSize;
    };
    return WriteRecords(*inner_, parts, head);
  }

  Status WaitReadable() override { return pending_.empty() ? inner_->WaitReadable() : Status(); }
  // Without an alert, which would tell nothing more than the connection's reset.
  void Abort() override { inner_->Abort(); }

 private:
  // The body of the next record of ours, which is still buffered: the caller discards it.
  // With `may_wait` false, an empty view when no whole record is buffered.
  Result<ByteView> Fill(bool may_wait = true) {
    while (true) {
      if (!may_wait && !HasWholeRecord()) return ByteView();
      const Result<MutableBytes> record = ReadRecord();
      if (!record) {
        // A clean end is the peer's half-close, not a failure: it may still read our reply, which
        // an alert would cut off.
        if (!record.error().IsTimeout() && !record.error().Is(kErrEof)) Alert();
        return Fail(record.error());
      }
      const uint8_t type = (*record)[0];
      // The peer alerts only where its own read broke, so what came is no whole.
      if (type == kAlert) return Fail(Error(kErrConnectionReset).Wrap("shadow-tls: remote alert"));
      if (type != kApplicationData) {
        Alert();
        return Fail("shadow-tls: unexpected TLS record type: {}", type);
      }
      if (keys_.ignore && VerifyApplicationData(*record, *keys_.ignore, false)) {
        inner_->Discard(record->size());
        continue;
      }
      keys_.ignore.reset();
      if (!VerifyApplicationData(*record, keys_.verify, true)) {
        Alert();
        return Fail("shadow-tls: application data verification failed");
      }
      if (record->size() > kHeaderSize + kTagSize) return record->subspan(kHeaderSize + kTagSize);
      inner_->Discard(record->size());
    }
  }

  // From the reading side, so only between records: bytes put into the middle of one that is being
  // written would garble the stream for the peer. While a write is under way the alert is left out,
  // as that write may wait on a peer that reads nothing.
  void Alert() {
    const std::unique_lock lock(write_mutex_, std::try_to_lock);
    if (lock.owns_lock()) SendAlert(*inner_);
  }

  bool HasWholeRecord() {
    const ByteView held = inner_->PeekBuffered();
    return held.size() >= kHeaderSize &&
           held.size() >= kHeaderSize + LoadBigEndian<uint16_t>(held.subspan(3));
  }

  Result<MutableBytes> ReadRecord() {
    const MutableBytes header = TRY(inner_->Peek(kHeaderSize));
    return inner_->Peek(kHeaderSize + LoadBigEndian<uint16_t>(header.subspan(3)));
  }

  VerifiedKeys keys_;
  Buffer pending_;
  std::optional<Error> deferred_;
  Mutex write_mutex_;
};

}  // namespace

Hmac NewHmac(std::string_view password) { return Hmac(crypto::Hash::kSha1, AsBytes(password)); }

Bytes HmacPrefix(const Hmac& hmac, size_t n) {
  Bytes sum = hmac.Sum();
  sum.resize(n);
  return sum;
}

Status CheckVersion(int version) {
  if (version < 1 || version > 3) return Fail("shadow-tls: unknown protocol version: {}", version);
  return {};
}

Result<Bytes> ReadFrame(Stream& stream) {
  std::array<uint8_t, kHeaderSize> header;
  TRY(ReadFull(stream, header));
  Bytes record(kHeaderSize + LoadBigEndian<uint16_t>(ByteView(header).subspan(3)));
  CopyBytes(record, header);
  const Status body = ReadFull(stream, MutableBytes(record).subspan(kHeaderSize));
  if (!body && body.error().Is(kErrEof)) return Fail(kErrUnexpectedEof);
  TRY(body);
  return record;
}

std::array<uint8_t, 32> Kdf(std::string_view password, ByteView server_random) {
  std::array<uint8_t, 32> key;
  CopyBytes(key, crypto::Digest(crypto::Hash::kSha256, {AsBytes(password), server_random}));
  return key;
}

void SendAlert(Stream& stream) {
  std::array<uint8_t, 31> alert = {kAlert, 0x03, 0x03, 0x00, 0x1a};
  platform::FillRandom(MutableBytes(alert).subspan(kHeaderSize));
  (void)stream.Write(alert);
}

bool IsServerHelloSupportTLS13(ByteView record) {
  if (record.size() <= 43 || record[0] != kHandshake || record[5] != 2) return false;
  const size_t s = record[43];
  if (record.size() < s + 49) return false;
  const size_t extensions = LoadBigEndian<uint16_t>(record.subspan(s + 47));
  if (record.size() < s + 49 + extensions) return false;
  ByteView rest = record.subspan(s + 49, extensions);
  while (rest.size() >= 4) {
    const uint16_t type = LoadBigEndian<uint16_t>(rest);
    const size_t length = LoadBigEndian<uint16_t>(rest.subspan(2));
    if (length > rest.size() - 4) break;
    if (type == 0x002b) return length == 2 && LoadBigEndian<uint16_t>(rest.subspan(4)) == 0x0304;
    rest = rest.subspan(4 + length);
  }
  return false;
}

bool VerifyApplicationData(ByteView record, Hmac& hmac, bool chain) {
  if (record.size() < kHeaderSize + kTagSize || record[0] != kApplicationData || record[1] != 3 ||
      record[2] != 3) {
    return false;
  }
  hmac.Update(record.subspan(kHeaderSize + kTagSize));
  const Bytes tag = HmacPrefix(hmac, kTagSize);
  if (chain) hmac.Update(tag);
  return crypto::ConstantTimeEqual(record.subspan(kHeaderSize, kTagSize), tag);
}

StreamPtr NewShadowConn(StreamPtr conn) { return std::make_shared<ShadowConn>(std::move(conn)); }

StreamPtr NewVerifiedConn(BufferedConnPtr conn, VerifiedKeys keys) {
  // The tags cost about what the inner protocol's own encryption does, and the connection's
  // system calls as much again: a loop of their own takes each, so that the three overlap.
  const BufferedConnPtr records = NewBufferedConn(NewOffloadedStream(std::move(conn)));
  records->SetReadAhead(kBulkReadAhead);
  return NewOffloadedStream(std::make_shared<VerifiedConn>(records, std::move(keys)));
}

}  // namespace kestrune::shadowtls
