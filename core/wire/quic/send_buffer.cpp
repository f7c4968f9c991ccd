#include "core/wire/quic/send_buffer.h"

#include <algorithm>
#include <cassert>

namespace kestrune::quic {

MutableBytes SendBuffer::Extend(size_t most) {
  if (most == 0) return {};
  if (chunks_.empty() || chunks_.back().size() == kChunk) {
    chunks_.emplace_back(kChunk).Truncate(0);
  }
  Buffer& last = chunks_.back();
  const size_t count = std::min(most, kChunk - last.size());
  size_ += count;
  return last.Extend(count);
}

ByteView SendBuffer::Slice(size_t at, size_t most) const {
  assert(at < size_);
  const size_t from = front_ + at;
  const ByteView chunk = chunks_[from / kChunk].view().subspan(from % kChunk);
  return chunk.first(std::min({most, chunk.size(), size_ - at}));
}

void SendBuffer::Advance(size_t count) {
  assert(count <= size_);
  size_ -= count;
  if (size_ == 0) {
    chunks_.clear();
    front_ = 0;
    return;
  }
  front_ += count;
  while (front_ >= kChunk) {
    chunks_.pop_front();
    front_ -= kChunk;
  }
}

}  // namespace kestrune::quic
