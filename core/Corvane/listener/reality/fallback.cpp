#include "core/Corvane/listener/reality/fallback.h"

#include "core/Corvane/common/net/relay.h"

namespace kestrune::reality {
namespace {

// Makes each read wait for its bytes' worth of tokens.
class LimitedReader final : public StreamWrapper {
 public:
  LimitedReader(StreamPtr inner, const LimitFallback& limit)
      : StreamWrapper(std::move(inner)),
        allowance_(limit.after_bytes),
        rate_(static_cast<double>(limit.bytes_per_sec)),
        burst_(static_cast<double>(std::max(limit.burst_bytes_per_sec, limit.bytes_per_sec))) {}

  Result<size_t> Read(MutableBytes buffer) override {
    const size_t count = TRY(inner_->Read(buffer));
    if (allowance_ > 0) {
      allowance_ -= std::min<uint64_t>(allowance_, count);
    } else if (rate_ > 0) {
      TRY(Pay(count));
    }
    return count;
  }

  void Close() override {
    closing_.Cancel();
    inner_->Close();
  }

 private:
  Status Pay(size_t count) {
    using Seconds = std::chrono::duration<double>;
    const TimePoint now = Now();
    const double earned = rate_ * Seconds(now - std::exchange(counted_, now)).count();
    tokens_ = std::min(burst_, tokens_ + earned) - static_cast<double>(count);
    if (tokens_ >= 0) return {};
    return Sleep(closing_.context(),
                 std::chrono::duration_cast<Duration>(Seconds(-tokens_ / rate_)));
  }

  uint64_t allowance_;
  const double rate_;
  const double burst_;
  double tokens_ = burst_;
  TimePoint counted_ = Now();
  CancelSource closing_;
};

}  // namespace

void RelayStranger(const Context& ctx, const StreamPtr& client, const BufferedConnPtr& site,
                   const LimitFallback& upload, const LimitFallback& download) {
  client->SetDeadline(kNoDeadline);
  site->SetDeadline(kNoDeadline);
  // A source that the caller's deadline does not reach, but its cancellation does.
  CancelSource visit;
  const CancelHook hook(ctx, [&] {
    client->SetWriteDeadline(kExpired);
    visit.Cancel();
  });
  if (site->Buffered() > 0 && !client->Write(site->PeekBuffered())) return;
  site->Discard(site->Buffered());
  LimitedReader from_client(client, upload);
  LimitedReader from_site(site, download);
  (void)RelayContext(visit.context(), from_client, from_site);
}

}  // namespace kestrune::reality
