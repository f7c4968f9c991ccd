#include "core/runtime/retried_stream.h"

#include <algorithm>

#include "base/scope_exit.h"
#include "core/runtime/pipe_deadline.h"

namespace kestrune {
namespace {

class RetriedStream final : public Stream {
 public:
  RetriedStream(StreamPtr stream, Reopen reopen, Refused refused, size_t most_kept)
      : stream_(std::move(stream)),
        reopen_(std::move(reopen)),
        refused_(std::move(refused)),
        most_kept_(most_kept) {}

  Result<size_t> Read(MutableBytes buffer) override {
    for (;;) {
      const StreamPtr current = Current();
      Result<size_t> read = current->Read(buffer);
      if (read) {
        Answered();
        return read;
      }
      if (!TRY(Retried(current, read.error(), /*reading=*/true))) return read;
    }
  }
  Status WaitReadable() override {
    for (;;) {
      const StreamPtr current = Current();
      Status ready = current->WaitReadable();
      if (ready || !TRY(Retried(current, ready.error(), /*reading=*/true))) return ready;
    }
  }
  Status Write(ByteView bytes) override {
    const StreamPtr current = Keep({&bytes, 1});
    const Status written = current->Write(bytes);
    if (written || !Retried(current, written.error(), /*reading=*/false).value()) return written;
    return {};
  }
  // Passed on as parts, as a framing layer above writes its header and payload without joining
  // them.
  Status WriteParts(std::span<const ByteView> parts) override {
    const StreamPtr current = Keep(parts);
    const Status written = current->WriteParts(parts);
    if (written || !Retried(current, written.error(), /*reading=*/false).value()) return written;
    return {};
  }
  Status CloseWrite() override {
    StreamPtr current;
    {
      const std::lock_guard lock(mutex_);
      write_closed_ = true;
      current = stream_;
    }
    const Status closed = current->CloseWrite();
    if (closed || !Retried(current, closed.error(), /*reading=*/false).value()) return closed;
    return {};
  }
  void Close() override { End(/*aborted=*/false); }
  void Abort() override { End(/*aborted=*/true); }
  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    read_deadline_.Set(deadline, turn_);
    stream_->SetReadDeadline(deadline);
    if (next_) next_->SetWriteDeadline(FillDeadline());
  }
  void SetWriteDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    write_deadline_.Set(deadline, turn_);
    stream_->SetWriteDeadline(deadline);
    // And on the one that a retry fills with what was kept, whose write waits as this one's does.
    if (next_) next_->SetWriteDeadline(FillDeadline());
  }
  NetAddr LocalAddr() const override { return Current()->LocalAddr(); }
  NetAddr RemoteAddr() const override { return Current()->RemoteAddr(); }
  // Of any layer beneath, which a relay would not see past this one.
  bool HandshakePending() const override { return NeedHandshake(*Current()); }
  // Of the stream that is written to now: what a retry left was written again there.
  TimePoint LastSent() override { return Current()->LastSent(); }

 private:
  // Closes or aborts the stream, and the one that a retry under way opened.
  void End(bool aborted) {
    std::vector<StreamPtr> streams;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      turn_.NotifyAll();
      streams = {stream_, next_};
    }
    for (const StreamPtr& current : streams) {
      if (current) aborted ? current->Abort() : current->Close();
    }
  }

  StreamPtr Current() const {
    const std::lock_guard lock(mutex_);
    return stream_;
  }
  // Keeps what is written for as long as a retry may need it, and gives the stream to write to.
  StreamPtr Keep(std::span<const ByteView> parts) {
    size_t size = 0;
    for (const ByteView part : parts) size += part.size();
    const std::lock_guard lock(mutex_);
    if (keeping_ && kept_.size() + size <= most_kept_) {
      written_ = true;
      for (const ByteView part : parts) Append(kept_, part);
    } else {
      keeping_ = false;
      kept_ = {};
    }
    return stream_;
  }
  // What bounds the writing of what was kept to a new stream: the deadline of the writer, who
  // waits for it, and that of the reader where the reader writes it.
  TimePoint FillDeadline() const {
    return filling_for_reader_ ? std::min(read_deadline_.deadline(), write_deadline_.deadline())
                               : write_deadline_.deadline();
  }
  void Answered() {
    const std::lock_guard lock(mutex_);
    keeping_ = false;
    kept_ = {};
  }

  // Whether the stream goes on, on a new one, after `failed` gave `error`. A write waits for a
  // retry under way, whose outcome is its own: what it wrote is among what was kept. A read has
  // handed nothing over, and waits for one under its own deadline, failing past it.
  Result<bool> Retried(const StreamPtr& failed, const Error& error, bool reading) {
    // One that a retry has left, and closed, failed for that alone: what was handed to it went on
    // the new one.
    if (Current() != failed) return true;
    if (!refused_(failed, error)) return false;
    {
      std::unique_lock lock(mutex_);
      if (!reading) {
        turn_.Wait(lock, [&] { return !retrying_; });
      } else if (retrying_) {
        TRY(read_deadline_.Wait(lock, turn_, [&] { return !retrying_ || closed_; }));
        if (retrying_) return Fail(kErrClosed);
      }
      if (stream_ != failed) return true;
      if (!keeping_ || retried_ || closed_) return false;
      retried_ = true;
      retrying_ = true;
      filling_for_reader_ = reading;
    }
    const ScopeExit done([this] {
      const std::lock_guard lock(mutex_);
      retrying_ = false;
      turn_.NotifyAll();
    });
    Result<StreamPtr> opened = reopen_();
    if (!opened) return false;
    const StreamPtr next = std::move(*opened);
    bool close_write = false;
    // An empty write sends the handshake of a layer beneath, and goes again too.
    bool handshake_sent = false;
    for (size_t sent = 0;;) {
      Bytes more;
      {
        const std::lock_guard lock(mutex_);
        if (closed_ || !keeping_) break;
        next_ = next;
        next->SetReadDeadline(read_deadline_.deadline());
        if (sent == kept_.size() && (sent > 0 || !written_ || handshake_sent)) {
          next->SetWriteDeadline(write_deadline_.deadline());
          stream_ = next;
          next_ = nullptr;
          close_write = write_closed_;
          break;
        }
        next->SetWriteDeadline(FillDeadline());
        handshake_sent = true;
        more.assign(kept_.begin() + static_cast<ptrdiff_t>(sent), kept_.end());
      }
      if (!next->Write(more)) break;
      sent += more.size();
    }
    if (Current() != next) {
      {
        const std::lock_guard lock(mutex_);
        next_ = nullptr;
      }
      next->Close();
      return false;
    }
    failed->Close();
    if (close_write) (void)next->CloseWrite();
    return true;
  }

  mutable std::mutex mutex_;
  StreamPtr stream_;
  StreamPtr next_;  // being filled with what was kept
  const Reopen reopen_;
  const Refused refused_;
  const size_t most_kept_;
  Condition turn_;  // a retry has ended, the stream has closed, or a deadline has moved
  bool retrying_ = false;
  Bytes kept_;
  bool keeping_ = true;
  bool written_ = false;  // kept, if only an empty write
  bool retried_ = false;
  bool filling_for_reader_ = false;
  bool write_closed_ = false;
  bool closed_ = false;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
};

}  // namespace

StreamPtr NewRetriedStream(StreamPtr stream, Reopen reopen, Refused refused, size_t most_kept) {
  return std::make_shared<RetriedStream>(std::move(stream), std::move(reopen), std::move(refused),
                                         most_kept);
}

}  // namespace kestrune
