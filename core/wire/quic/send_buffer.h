// A stream's bytes from the first unacknowledged one on, in pooled chunks. What is written is never
// moved again: a writer appends in the last chunk or a new one, and the chunks below what the peer
// has acknowledged go back to the pool. One contiguous block would slide its bytes down or move
// them into a larger one whenever its end was reached, and a block the size of a stream's window
// is mapped fresh from the system, page by page, each time the stream runs dry and fills again.
#pragma once

#include <deque>

#include "core/runtime/buffer.h"

namespace kestrune::quic {

class SendBuffer {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for up to `most` more bytes at the end, as much as the last chunk has or a new one: the
  // caller fills it before any of it is read. A chunk stays where it is until it is dropped.
  MutableBytes Extend(size_t most);
  // As many of the `most` bytes from `at` as lie in one chunk; `at` is below size().
  ByteView Slice(size_t at, size_t most) const;
  // Drops the first `count` bytes. Emptied, the buffer holds no storage.
  void Advance(size_t count);

 private:
  std::deque<Buffer> chunks_;  // each kChunk, the last one filled as far as its size
  size_t front_ = 0;           // bytes dropped from the first chunk
  size_t size_ = 0;
};

}  // namespace kestrune::quic
