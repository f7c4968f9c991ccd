// The upstream of one XHTTP session: numbered posts put back in order, or one streamed upload.
#pragma once

#include <map>
#include <mutex>

#include "core/runtime/pipe_deadline.h"
#include "core/runtime/stream.h"
#include "core/runtime/sync.h"

namespace kestrune::xhttp {

inline constexpr ErrorCode kErrReaderExists{"uploadQueue.reader already exists"};
inline constexpr ErrorCode kErrQueueTooLarge{"packet queue is too large"};

class UploadQueue {
 public:
  explicit UploadQueue(size_t max_packets) : max_packets_(max_packets) {}

  // Waits while too many posts are ahead of their turn. A post whose turn is past is dropped.
  Status Push(uint64_t seq, Bytes payload, const Context& ctx = {});
  Status Attach(StreamPtr reader);
  Result<size_t> Read(MutableBytes buffer);
  // Until Read has something to give, without a buffer.
  Status WaitReadable();
  // Bounds Read and WaitReadable, and the reads of the streamed upload, attached or to come.
  void SetReadDeadline(TimePoint deadline);
  // Ends the streamed upload too. Any task may call it.
  void Close();

 private:
  const size_t max_packets_;
  std::mutex mutex_;
  Condition pushed_;
  Condition popped_;
  std::map<uint64_t, Bytes> packets_;
  uint64_t next_seq_ = 0;
  Bytes buf_;
  size_t offset_ = 0;
  bool closed_ = false;
  StreamPtr reader_;
  TimePoint deadline_ = kNoDeadline;
  PipeDeadline read_deadline_;
};

}  // namespace kestrune::xhttp
