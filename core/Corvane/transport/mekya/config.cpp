#include "core/Corvane/transport/mekya/config.h"

namespace kestrune::mekya {
namespace {

constexpr int64_t kDefaultPollingMs = 100;
constexpr int64_t kMinPollingMs = 10;
constexpr int64_t kDefaultWriteDurationMs = 10'000;
constexpr size_t kDefaultWritingBuffer = 256;
// Each request that a busy client sends waits for a response, which would otherwise stay open for
// the whole write duration: a session that sends tens a second would hold hundreds of requests and
// their tasks at both ends. As many as an idle client's polls are enough to carry what comes back.
constexpr size_t kDefaultSimultaneousWrites = 8;
// Beyond a day a time means nothing more, and would overflow in nanoseconds.
constexpr int64_t kMaxMs = 24 * 3600 * 1000;
constexpr int64_t kMaxPoolSize = 64;

Duration Millis(int64_t ms, int64_t fallback, int64_t floor = 0) {
  return std::chrono::milliseconds(ms <= 0 ? fallback : std::clamp(ms, floor, kMaxMs));
}

}  // namespace

Duration Config::PollingInterval() const {
  return Millis(polling_interval_initial, kDefaultPollingMs, kMinPollingMs);
}

Duration Config::WriteDelay() const { return Millis(max_write_delay, 0); }

Duration Config::WriteDuration() const {
  return Millis(max_write_duration_ms, kDefaultWriteDurationMs);
}

size_t Config::PoolSize() const {
  return size_t(std::clamp<int64_t>(h2_pool_size, 1, kMaxPoolSize));
}

size_t Config::SimultaneousWrites() const {
  return max_simultaneous_write_connection > 0 ? size_t(max_simultaneous_write_connection)
                                               : kDefaultSimultaneousWrites;
}

size_t Config::WritingBuffer() const {
  return packet_writing_buffer > 0 ? size_t(packet_writing_buffer) : kDefaultWritingBuffer;
}

void Config::Describe(FieldTable<Config>& field) {
  field("kcp", &Config::kcp);
  field("url", &Config::url);
  field("h2-pool-size", &Config::h2_pool_size);
  field("max-write-delay", &Config::max_write_delay);
  field("max-request-size", &Config::max_request_size);
  field("polling-interval-initial", &Config::polling_interval_initial);
  field("max-write-size", &Config::max_write_size);
  field("max-write-duration-ms", &Config::max_write_duration_ms);
  field("max-simultaneous-write-connection", &Config::max_simultaneous_write_connection);
  field("packet-writing-buffer", &Config::packet_writing_buffer);
}

Status WriteBundle(Buffer& body, ByteView datagram) {
  if (datagram.size() > UINT16_MAX) return Fail("short buffer");
  StoreBigEndian<uint16_t>(body.Extend(2), uint16_t(datagram.size()));
  body.Append(datagram);
  return {};
}

Result<Buffer> BundleReader::Next() {
  const auto read = [&](MutableBytes into) -> Result<size_t> {
    const Result<size_t> count = body_.Read(into);
    const bool begun = length_filled_ > 0;
    if (!count && count.error().Is(kErrEof) && begun) return Fail(kErrUnexpectedEof);
    return count;
  };
  while (length_filled_ < length_.size()) {
    length_filled_ += TRY(read(MutableBytes(length_).subspan(length_filled_)));
    if (length_filled_ == length_.size()) {
      datagram_ = Buffer(LoadBigEndian<uint16_t>(length_));
      filled_ = 0;
    }
  }
  while (filled_ < datagram_.size()) filled_ += TRY(read(datagram_.span().subspan(filled_)));
  length_filled_ = 0;
  return std::move(datagram_);
}

}  // namespace kestrune::mekya
