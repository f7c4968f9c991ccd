#include "core/runtime/offloaded_stream.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime/pipe_deadline.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task_group.h"

namespace kestrune {
namespace {

// The most that one read beneath takes, and one write above hands over at once.
constexpr size_t kChunkSize = 64 * 1024;
constexpr Duration kFlushTimeout = 1s;

struct Outgoing {
  Buffer bytes;
  bool close_write = false;  // once the bytes before it have gone
};

// What the stream and its two tasks share. The last of them to let go releases `inner`.
struct Stage {
  Stage(StreamPtr inner, size_t queue_size)
      : inner(std::move(inner)),
        queue_size(std::max<size_t>(queue_size, 1)),
        chunk_size(std::min(kChunkSize, this->queue_size)),
        most_chunks(this->queue_size / chunk_size) {}

  // Stops the reader, and gives the writer a while for what it holds.
  void Stop() {
    {
      const std::lock_guard lock(mutex);
      closed = true;
      input_changed.NotifyAll();
      output_changed.NotifyAll();
    }
    inner->SetReadDeadline(kExpired);
    inner->SetWriteDeadline(After(kFlushTimeout));
  }

  void ReadAhead();
  void WriteBehind();

  const StreamPtr inner;
  const size_t queue_size;
  const size_t chunk_size;
  const size_t most_chunks;  // read ahead, each counted in full however little it holds

  std::mutex mutex;
  bool closed = false;

  std::deque<Buffer> input;         // oldest first
  std::optional<Error> read_error;  // why reading stopped, once `input` is taken
  Condition input_changed;
  PipeDeadline read_deadline;

  std::deque<Outgoing> output;
  size_t output_size = 0;
  std::optional<Error> write_error;
  bool close_write_sent = false;
  std::optional<Status> close_write_result;
  Condition output_changed;
  PipeDeadline write_deadline;
};

void Stage::ReadAhead() {
  ReleaseUnusedStackWhenIdle();
  while (true) {
    {
      std::unique_lock lock(mutex);
      input_changed.Wait(lock, [&] { return closed || input.size() < most_chunks; });
      if (closed) return;
    }
    // No buffer is held while the stream beneath is idle.
    const Status readable = inner->WaitReadable();
    Buffer chunk(readable ? chunk_size : 0);
    const Result<size_t> count = readable ? inner->Read(chunk) : Fail(readable.error());
    const std::lock_guard lock(mutex);
    if (!count) {
      read_error = count.error();
      input_changed.NotifyAll();
      return;
    }
    if (*count == 0) continue;
    chunk.Truncate(*count);
    input.push_back(std::move(chunk));
    input_changed.NotifyAll();
  }
}

void Stage::WriteBehind() {
  ReleaseUnusedStackWhenIdle();
  std::vector<Outgoing> batch;
  std::vector<ByteView> parts;
  while (true) {
    bool close_write = false;
    {
      std::unique_lock lock(mutex);
      output_changed.Wait(lock, [&] { return closed || !output.empty(); });
      if (output.empty()) return;
      // Enough to keep the writer above busy with the rest meanwhile.
      size_t taken = 0;
      while (!output.empty() && taken < queue_size / 2 + 1) {
        Outgoing& next = output.front();
        if (next.close_write) {
          close_write = true;
          output.pop_front();
          break;
        }
        taken += next.bytes.size();
        batch.push_back(std::move(next));
        output.pop_front();
      }
      output_size -= taken;
      output_changed.NotifyAll();
    }
    for (const Outgoing& piece : batch) parts.push_back(piece.bytes.view());
    Status written = parts.empty() ? Status() : inner->WriteParts(parts);
    parts.clear();
    batch.clear();
    Status half_closed;
    if (written && close_write) half_closed = inner->CloseWrite();
    const std::lock_guard lock(mutex);
    if (!written) {
      write_error = written.error();
      output.clear();
      output_size = 0;
      output_changed.NotifyAll();
      return;
    }
    if (close_write) {
      close_write_result = half_closed;
      output_changed.NotifyAll();
    }
  }
}

class OffloadedStream final : public StreamLayer {
 public:
  explicit OffloadedStream(const std::shared_ptr<Stage>& stage)
      : StreamLayer(stage->inner), stage_(stage) {}

  ~OffloadedStream() override {
    if (!stopped_) stage_->Stop();
  }

  // False, with nothing started, where no stack is to be had.
  bool Start() {
    // The writer first: until it is handed something, it does nothing that could not be undone.
    if (!tasks_.Spawn([stage = stage_] { stage->WriteBehind(); }, Placement::kOtherLoop)) {
      return false;
    }
    if (tasks_.Spawn([stage = stage_] { stage->ReadAhead(); }, Placement::kOtherLoop)) return true;
    {
      const std::lock_guard lock(stage_->mutex);
      stage_->closed = true;
      stage_->output_changed.NotifyAll();
    }
    tasks_.Wait();
    stopped_ = true;
    return false;
  }

  Result<size_t> Read(MutableBytes buffer) override {
    Stage& stage = *stage_;
    std::unique_lock lock(stage.mutex);
    // Nothing asked for is given at once, unless a failure is due.
    TRY(stage.read_deadline.Wait(lock, stage.input_changed, [&] {
      return buffer.empty() || stage.closed || !stage.input.empty() || stage.read_error;
    }));
    if (stage.closed) return Fail(kErrClosed);
    if (stage.input.empty()) return stage.read_error ? Fail(*stage.read_error) : Result<size_t>(0);
    // Only this reader takes from the front, so the copying needs no lock.
    const bool was_full = stage.input.size() >= stage.most_chunks;
    taking_.clear();
    size_t wanted = buffer.size();
    while (wanted > 0 && !stage.input.empty()) {
      wanted -= std::min(wanted, stage.input.front().size());
      taking_.push_back(std::move(stage.input.front()));
      stage.input.pop_front();
    }
    lock.unlock();
    size_t count = 0;
    for (Buffer& chunk : taking_) count += chunk.MoveTo(buffer.subspan(count));
    lock.lock();
    // What did not fit goes back in front of what came meanwhile.
    if (!taking_.empty() && !taking_.back().empty()) {
      stage.input.push_front(std::move(taking_.back()));
    }
    taking_.clear();
    if (was_full && stage.input.size() < stage.most_chunks) stage.input_changed.NotifyAll();
    return count;
  }

  Status Write(ByteView bytes) override { return WriteParts(std::span<const ByteView>(&bytes, 1)); }

  Status WriteParts(std::span<const ByteView> parts) override {
    Stage& stage = *stage_;
    size_t total = 0;
    for (const ByteView part : parts) total += part.size();
    if (total == 0) {
      const std::lock_guard lock(stage.mutex);
      return Check();
    }
    // Copied in chunks before the lock is taken, so that the writer beneath may start on the first
    // while the rest is copied.
    size_t part = 0;
    size_t offset = 0;
    while (total > 0) {
      Buffer chunk(std::min(total, kChunkSize));
      for (size_t filled = 0; filled < chunk.size();) {
        const ByteView from = parts[part].subspan(offset);
        const size_t take = CopyBytes(chunk.span().subspan(filled), from);
        filled += take;
        offset += take;
        if (offset == parts[part].size()) ++part, offset = 0;
      }
      total -= chunk.size();
      std::unique_lock lock(stage.mutex);
      TRY(stage.write_deadline.Wait(lock, stage.output_changed, [&] {
        return stage.closed || stage.write_error || stage.output_size == 0 ||
               stage.output_size + chunk.size() <= stage.queue_size;
      }));
      TRY(Check());
      stage.output_size += chunk.size();
      stage.output.push_back({std::move(chunk)});
      stage.output_changed.NotifyAll();
    }
    return {};
  }

  Status CloseWrite() override {
    Stage& stage = *stage_;
    std::unique_lock lock(stage.mutex);
    TRY(Check());
    if (!stage.close_write_sent) {
      stage.close_write_sent = true;
      stage.output.push_back({Buffer(), true});
      stage.output_changed.NotifyAll();
    }
    TRY(stage.write_deadline.Wait(lock, stage.output_changed, [&] {
      return stage.closed || stage.write_error || stage.close_write_result;
    }));
    if (stage.close_write_result) return *stage.close_write_result;
    return Check();
  }

  Status WaitReadable() override {
    Stage& stage = *stage_;
    std::unique_lock lock(stage.mutex);
    return stage.read_deadline.Wait(lock, stage.input_changed, [&] {
      return stage.closed || !stage.input.empty() || stage.read_error;
    });
  }

  void Close() override { End(/*broke=*/false); }
  // The same, but the stream beneath is aborted in place of closed.
  void Abort() override { End(/*broke=*/true); }

  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(stage_->mutex);
    stage_->read_deadline.Set(deadline, stage_->input_changed);
  }
  void SetWriteDeadline(TimePoint deadline) override {
    const std::lock_guard lock(stage_->mutex);
    stage_->write_deadline.Set(deadline, stage_->output_changed);
  }

 private:
  void End(bool broke) {
    if (stopped_.exchange(true)) return;
    stage_->Stop();
    tasks_.Wait();
    broke ? inner_->Abort() : inner_->Close();
  }

  // Whether a write may go on; under the lock.
  Status Check() const {
    if (stage_->closed) return Fail(kErrClosed);
    if (stage_->write_error) return Fail(*stage_->write_error);
    return {};
  }

  const std::shared_ptr<Stage> stage_;
  std::atomic<bool> stopped_ = false;
  std::vector<Buffer> taking_;  // the reader's, kept for its capacity
  TaskGroup tasks_;
};

}  // namespace

StreamPtr NewOffloadedStream(StreamPtr inner, size_t queue_size) {
  if (LoopCount() < 2) return inner;
  auto stream = std::make_shared<OffloadedStream>(std::make_shared<Stage>(inner, queue_size));
  if (!stream->Start()) return inner;
  return stream;
}

}  // namespace kestrune
