/*
 * Serves reads from bytes taken ahead of an inner stream. Peek and PeekUntil call ReadMore until
 * the buffer holds enough, and Discard, Read and ReadFull take bytes off its front. Once emptied,
 * the buffer is replaced by a fresh one, which gives its storage back.
 */
#include "core/runtime/buffered_conn.h"

namespace kestrune {

BufferedConn::BufferedConn(StreamPtr inner, ByteView cached)
    : StreamWrapper(std::move(inner)), buffer_(Buffer::CopyOf(cached)) {}

Status BufferedConn::ReadMore(size_t missing) {
  // Waits before Extend takes storage, so that a reader with nothing buffered holds none while the
  // stream is idle.
  if (buffer_.empty()) TRY(inner_->WaitReadable());
  const size_t kept = buffer_.size();
  // Past the read-ahead, a reader that asks for one more byte each time still reads in pieces.
  const size_t usual =
      kept < read_ahead_ ? read_ahead_ - kept : std::min<size_t>(read_ahead_, 1024);
  // With a read-ahead of 4096 and 100 bytes kept, 10 missing ask for 3996; with 5000 kept, they
  // ask for 1024.
  const size_t room = std::max(missing, usual);
  const Result<size_t> count = inner_->Read(buffer_.Extend(room));
  // Cuts off the room that the read did not fill. After a failure that is all of it, and the kept
  // bytes stay.
  buffer_.Truncate(kept + count.value_or(0));
  if (buffer_.empty()) buffer_ = {};
  if (count) return {};
  return kept > 0 && count.error().Is(kErrEof) ? Fail(kErrUnexpectedEof) : Fail(count.error());
}

Result<MutableBytes> BufferedConn::Peek(size_t count) {
  peeked_ = true;
  if (count > kMaxPeek) return Fail(kErrBufferFull);
  while (buffer_.size() < count) TRY(ReadMore(count - buffer_.size()));
  return buffer_.span().first(count);
}

Result<std::string_view> BufferedConn::PeekUntil(std::string_view delimiter, size_t limit) {
  peeked_ = true;
  for (size_t searched = 0;;) {
    const std::string_view text = AsText(buffer_).substr(0, limit);
    const size_t found = text.find(delimiter, searched);
    if (found != std::string_view::npos) return text.substr(0, found + delimiter.size());
    if (text.size() >= limit) return Fail(kErrBufferFull);
    // Steps back by the delimiter's length, as two reads may split it: after 10 bytes without a
    // 4-byte delimiter, the next search starts at 6.
    searched = text.size() - std::min(text.size(), delimiter.size());
    TRY(ReadMore(kDefaultReadAhead / 4));
  }
}

void BufferedConn::Discard(size_t count) {
  buffer_.Advance(count);
  if (buffer_.empty()) buffer_ = {};
}

Status BufferedConn::ReadFull(MutableBytes buffer) {
  const size_t buffered = buffer_.MoveTo(buffer);
  const Status read = kestrune::ReadFull(*inner_, buffer.subspan(buffered));
  if (!read && buffered > 0 && read.error().Is(kErrEof)) return Fail(kErrUnexpectedEof);
  return read;
}

Result<size_t> BufferedConn::Read(MutableBytes buffer) {
  if (buffer_.empty()) {
    // A read of at least the read-ahead goes straight into the caller's memory, which spares a
    // copy.
    if (buffer.empty() || buffer.size() >= read_ahead_) return inner_->Read(buffer);
    TRY(ReadMore(1));
  }
  return buffer_.MoveTo(buffer);
}

Status BufferedConn::WaitReadable() { return buffer_.empty() ? inner_->WaitReadable() : Status(); }

BufferedConnPtr NewBufferedConn(StreamPtr stream) {
  if (auto buffered = std::dynamic_pointer_cast<BufferedConn>(stream)) return buffered;
  return std::make_shared<BufferedConn>(std::move(stream));
}

}  // namespace kestrune
