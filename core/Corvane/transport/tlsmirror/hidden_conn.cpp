#include "core/Corvane/transport/tlsmirror/hidden_conn.h"

namespace kestrune::tlsmirror {
namespace {

constexpr size_t kWatermarkSize = 16;
constexpr size_t kTrailerSize = 4;
constexpr Duration kFlushTimeout = 1s;

}  // namespace

HiddenConn::HiddenConn(std::shared_ptr<MirrorConn> mirror, const PrimaryKey& key, bool is_server,
                       const Config& config)
    : mirror_(std::move(mirror)),
      key_(key),
      is_server_(is_server),
      config_(config),
      first_write_delay_(config.defer_instance_derived_write.Draw()) {}

Context HiddenConn::WaitContext(TimePoint deadline) const {
  return cancel_.context().WithDeadline(deadline);
}

Status HiddenConn::EnsureCrypto(std::array<uint8_t, 2> version) {
  if (encryptor_ && decryptor_) return {};
  const auto [client_random, server_random] = TRY(mirror_->HandshakeRandom());
  const std::string_view ours = is_server_ ? kServerToClient : kClientToServer;
  const std::string_view theirs = is_server_ ? kClientToServer : kServerToClient;
  encryptor_.emplace(DeriveEncryptionKey(key_, ours, client_random, server_random));
  decryptor_.emplace(DeriveEncryptionKey(key_, theirs, client_random, server_random));
  version_ = version == std::array<uint8_t, 2>{} ? std::array<uint8_t, 2>{3, 3} : version;
  return {};
}

void HiddenConn::ApplyWatermark(std::optional<crypto::KeyStream>& stream,
                                RecordView& record) const {
  if (!stream || (record.type != kAlert && record.type != kApplicationData) ||
      record.fragment.size() < kWatermarkSize) {
    return;
  }
  stream->Apply(record.fragment.last(kWatermarkSize));
}

Result<bool> HiddenConn::HandleInbound(RecordView& record) {
  ApplyWatermark(watermark_rx_, record);
  if (record.type != kApplicationData) return false;
  std::optional<Buffer> plain;
  {
    const std::lock_guard lock(mutex_);
    if (!EnsureCrypto(record.version)) return false;
    const size_t nonce = TRY(mirror_->ExplicitNonceOverhead());
    if (record.fragment.size() < nonce + 8) return false;
    plain = decryptor_->Open(record.fragment.subspan(nonce));
  }
  if (!plain) return false;
  if (config_.sequence_watermarking_enabled && !watermark_rx_) {
    const auto randoms = mirror_->HandshakeRandom();
    if (randoms) {
      watermark_rx_ = NewSequenceWatermark(key_, is_server_ ? kClientToServer : kServerToClient,
                                           randoms->first, randoms->second);
    }
  }
  Buffer payload = std::move(*plain);
  if (config_.transport_layer_padding.enabled) {
    if (payload.size() < kTrailerSize) return true;
    const size_t length = LoadBigEndian<uint32_t>(payload.view().last(kTrailerSize));
    if (length > payload.size() - kTrailerSize) return true;
    payload.Truncate(length);
  }
  const Status queued = received_.Send(cancel_.context(), std::move(payload));
  if (!queued) return Fail(queued.error());
  return true;
}

Result<bool> HiddenConn::HandleOutbound(RecordView& record) {
  if (!config_.sequence_watermarking_enabled) return false;
  ApplyWatermark(watermark_tx_, record);
  if (record.inserted && !watermark_tx_) {
    const auto randoms = mirror_->HandshakeRandom();
    if (!randoms) return true;
    watermark_tx_ = NewSequenceWatermark(key_, is_server_ ? kServerToClient : kClientToServer,
                                         randoms->first, randoms->second);
  }
  return false;
}

Status HiddenConn::Write(ByteView bytes) {
  const std::lock_guard lock(write_mutex_);
  const Context ctx = WaitContext(write_deadline_);
  TRY(mirror_->WaitReady(!is_server_, ctx));
  if (first_write_.exchange(false) && first_write_delay_ > Duration::zero()) {
    TRY(Sleep(ctx, first_write_delay_));
  }
  std::array<uint8_t, 2> version;
  {
    const std::lock_guard crypto_lock(mutex_);
    TRY(EnsureCrypto(version_));
    version = version_;
  }
  const size_t nonce = TRY(mirror_->ExplicitNonceOverhead());
  const bool padded = config_.transport_layer_padding.enabled;
  const ptrdiff_t limit = static_cast<ptrdiff_t>(kMaxRecordBody) - static_cast<ptrdiff_t>(nonce) -
                          static_cast<ptrdiff_t>(kTagSize) - (padded ? kTrailerSize : 0);
  if (limit <= 0) return Fail("tlsmirror: invalid tls record overhead");
  // Sealed a writer's batch at a time, which goes to the relay's writer in one hand-over.
  std::vector<Record> records;
  records.reserve(std::min<size_t>(kMostRecordsAWrite, bytes.size() / limit + 1));
  while (!bytes.empty()) {
    const ByteView chunk = bytes.first(std::min<size_t>(bytes.size(), limit));
    std::array<uint8_t, kTrailerSize> trailer;
    StoreBigEndian<uint32_t>(trailer, chunk.size());
    const ByteView padding = padded ? ByteView(trailer) : ByteView();
    // The explicit nonce's place is filled in as the record goes out.
    Record record{kApplicationData, version,
                  Buffer(nonce + chunk.size() + padding.size() + kTagSize), true};
    std::fill_n(record.fragment.data(), nonce, 0);
    {
      const std::lock_guard crypto_lock(mutex_);
      encryptor_->Seal(record.fragment.span().subspan(nonce), {chunk, padding});
    }
    records.push_back(std::move(record));
    bytes = bytes.subspan(chunk.size());
    if (records.size() == kMostRecordsAWrite || bytes.empty()) {
      TRY(mirror_->Insert(!is_server_, records, ctx));
      records.clear();
    }
  }
  return {};
}

Error HiddenConn::EndOfStream() const {
  // Once closed here, whatever ended the relay was our own doing.
  if (closed_) return Error(kErrEof);
  if (mirror_->Reset(is_server_)) return Error(kErrConnectionReset);
  return Error(mirror_->Cut(is_server_) ? kErrUnexpectedEof : kErrEof);
}

Result<size_t> HiddenConn::Read(MutableBytes buffer) {
  const std::lock_guard lock(read_mutex_);
  if (pending_.empty()) {
    std::optional<Buffer> arrived = received_.TryReceive();
    while (!arrived) {
      CancelSource either(WaitContext(read_deadline_));
      const CancelHook relay_end(mirror_->context(), [&] { either.Cancel(); });
      const Result<size_t> woken = WaitAny(either.context(), {&received_, &ReceivingEnded()});
      arrived = received_.TryReceive();
      if (arrived) break;
      if (!woken) {
        TRY(mirror_->context().Check().has_value() ? Status() : Fail(EndOfStream()));
        if (Now() >= read_deadline_.load()) return Fail(kErrTimeout);
        return Fail(woken.error().Is(kErrCanceled) ? Error(kErrClosed) : woken.error());
      }
      // The peer has ended its side, and all it sent has been read.
      if (*woken == 1) return Fail(EndOfStream());
    }
    pending_ = std::move(*arrived);
    if (pending_.empty()) return 0;
  }
  size_t count = pending_.MoveTo(buffer);
  // What has arrived besides goes in the same read, without waiting.
  while (count < buffer.size() && pending_.empty()) {
    std::optional<Buffer> more = received_.TryReceive();
    if (!more) break;
    pending_ = std::move(*more);
    count += pending_.MoveTo(buffer.subspan(count));
  }
  return count;
}

// An idle reader waits here for a record without holding a buffer. Whatever ends the wait, the
// relay's end, Close or the deadline, Read tells.
Status HiddenConn::WaitReadable() {
  const std::lock_guard lock(read_mutex_);
  if (!pending_.empty()) return {};
  CancelSource either(WaitContext(read_deadline_));
  const CancelHook relay_end(mirror_->context(), [&] { either.Cancel(); });
  (void)WaitAny(either.context(), {&received_, &ReceivingEnded()});
  return {};
}

// What Write took has been promised to the peer: it goes out first, for a while at most.
void HiddenConn::Close() {
  if (recall_) recall_();
  if (!closed_.exchange(true) && !first_write_) {
    (void)mirror_->Flush(!is_server_, Context().WithTimeout(kFlushTimeout));
  }
  cancel_.Cancel();
  mirror_->Close();
}

// Broken, nothing is owed to the peer, which the carrier's reset tells so.
void HiddenConn::Abort() {
  if (recall_) recall_();
  closed_ = true;
  cancel_.Cancel();
  mirror_->Abort(!is_server_);
}

}  // namespace kestrune::tlsmirror
