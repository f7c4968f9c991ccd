/*
 * Sends a preamble together with the first write and strips the peer's preamble before the first
 * bytes read. An empty make_ or read_ means that this direction is done, or never had a preamble,
 * and calls then pass straight through.
 */
#include "core/wire/framing/preamble.h"

#include <atomic>
#include <optional>

namespace kestrune {
namespace {

class PreambleStream final : public StreamLayerOver<BufferedConn> {
 public:
  PreambleStream(StreamPtr inner, Preamble preamble)
      : StreamLayerOver(std::make_shared<BufferedConn>(std::move(inner))),
        make_(std::move(preamble.make)),
        read_(std::move(preamble.read)),
        request_pending_(preamble.is_request) {
    inner_->SetReadAhead(0);
  }

  Result<size_t> Read(MutableBytes buffer) override {
    if (failure_) return Fail(*failure_);
    if (!read_) return inner_->Read(buffer);
    const Result<size_t> size = read_(*inner_);
    if (!size) {
      // After a time-out read_ is still set and nothing was discarded, so the next Read checks the
      // same preamble again. Any other failure is final.
      if (!size.error().Is(kErrTimeout)) failure_ = size.error();
      return size;
    }
    read_ = nullptr;
    inner_->Discard(*size);
    // Only what is already buffered is read on. Otherwise zero bytes tell the caller that the
    // preamble came, without waiting for a peer that may have nothing to say yet.
    return inner_->Buffered() > 0 ? inner_->Read(buffer) : 0;
  }

  Status WaitReadable() override { return failure_ ? Status() : inner_->WaitReadable(); }

  Status Write(ByteView bytes) override {
    return make_ ? WriteParts({&bytes, 1}) : inner_->Write(bytes);
  }

  Status WriteParts(std::span<const ByteView> parts) override {
    if (!make_) return inner_->WriteParts(parts);
    size_t size = 0;
    for (const ByteView part : parts) size += part.size();
    const Bytes preamble = TRY(make_(size));
    // Cleared only once make_ succeeded, and before the write, so that the preamble is never
    // handed to the stream twice.
    make_ = nullptr;
    request_pending_ = false;
    std::vector<ByteView> all = {preamble};
    all.insert(all.end(), parts.begin(), parts.end());
    return inner_->WriteParts(all);
  }

  Status CloseWrite() override {
    // When nothing was written, an empty write still carries the preamble out before the end.
    if (make_) TRY(Write({}));
    return inner_->CloseWrite();
  }

  bool HandshakePending() const override { return request_pending_; }

  // A preamble that has not gone out has no use once the stream broke.
  void Abort() override { inner_->Abort(); }

 private:
  std::function<Result<Bytes>(size_t)> make_;
  std::function<Result<size_t>(BufferedConn&)> read_;
  std::optional<Error> failure_;
  std::atomic<bool> request_pending_;
};

}  // namespace

StreamPtr WithPreamble(StreamPtr stream, Preamble preamble) {
  return std::make_shared<PreambleStream>(std::move(stream), std::move(preamble));
}

std::function<Result<Bytes>(size_t)> FixedPreamble(Bytes bytes) {
  return [bytes = std::move(bytes)](size_t) -> Result<Bytes> { return bytes; };
}

}  // namespace kestrune
