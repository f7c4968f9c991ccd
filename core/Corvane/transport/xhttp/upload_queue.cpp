#include "core/Corvane/transport/xhttp/upload_queue.h"

#include "core/runtime/pipe.h"

namespace kestrune::xhttp {

Status UploadQueue::Push(uint64_t seq, Bytes payload, const Context& ctx) {
  std::unique_lock lock(mutex_);
  if (closed_) return Fail(kErrClosedPipe);
  if (reader_) return Fail(kErrReaderExists);
  // A post sent again after it was delivered would otherwise wait in the queue for good.
  if (seq < next_seq_) return {};
  TRY(popped_.Wait(lock, ctx, [&] { return closed_ || packets_.size() <= max_packets_; }));
  if (closed_) return Fail(kErrClosedPipe);
  // Its first copy may have been read while it waited.
  if (seq < next_seq_) return {};
  packets_[seq] = std::move(payload);
  pushed_.NotifyAll();
  return {};
}

// The upload's deadline is set under the lock, which orders it with a deadline being set at the
// same time: set after the lock, the older one could come last and leave a read without an end.
Status UploadQueue::Attach(StreamPtr reader) {
  std::unique_lock lock(mutex_);
  if (closed_) return Fail(kErrClosedPipe);
  if (reader_) return Fail(kErrReaderExists);
  reader->SetReadDeadline(deadline_);
  reader_ = std::move(reader);
  pushed_.NotifyAll();
  return {};
}

Result<size_t> UploadQueue::Read(MutableBytes buffer) {
  std::unique_lock lock(mutex_);
  while (offset_ == buf_.size()) {
    if (const auto next = packets_.find(next_seq_); next != packets_.end()) {
      buf_ = std::move(next->second);
      offset_ = 0;
      packets_.erase(next);
      ++next_seq_;
      popped_.NotifyAll();
      continue;
    }
    if (reader_) {
      const StreamPtr reader = reader_;
      lock.unlock();
      return reader->Read(buffer);
    }
    if (closed_) return Fail(kErrEof);
    if (packets_.size() > max_packets_) return Fail(kErrQueueTooLarge);
    TRY(read_deadline_.Wait(lock, pushed_, [&] {
      return closed_ || reader_ || packets_.contains(next_seq_) || packets_.size() > max_packets_;
    }));
  }
  const size_t count = std::min(buffer.size(), buf_.size() - offset_);
  std::copy_n(buf_.begin() + offset_, count, buffer.begin());
  offset_ += count;
  return count;
}

Status UploadQueue::WaitReadable() {
  std::unique_lock lock(mutex_);
  TRY(read_deadline_.Wait(lock, pushed_, [&] {
    return offset_ < buf_.size() || closed_ || reader_ || packets_.contains(next_seq_) ||
           packets_.size() > max_packets_;
  }));
  if (offset_ < buf_.size() || closed_ || !reader_) return {};
  const StreamPtr reader = reader_;
  lock.unlock();
  return reader->WaitReadable();
}

void UploadQueue::SetReadDeadline(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  deadline_ = deadline;
  read_deadline_.Set(deadline, pushed_);
  if (reader_) reader_->SetReadDeadline(deadline);
}

void UploadQueue::Close() {
  StreamPtr reader;
  {
    std::unique_lock lock(mutex_);
    reader = reader_;
    closed_ = true;
    pushed_.NotifyAll();
    popped_.NotifyAll();
  }
  // The upload's close may wait, which no task may do holding the queue.
  if (reader) reader->Close();
}

}  // namespace kestrune::xhttp
