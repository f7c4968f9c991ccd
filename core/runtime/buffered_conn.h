// A stream that can be looked into before it is read. Bytes read ahead stay for later reads, also
// when a deadline cuts a wait short, and storage is held only while there are some. That makes it
// the way to parse frames: peek at the header, peek at the whole frame, discard it.
//
// Everything here but Close and the deadlines belongs to the stream's one reader.
#pragma once

#include <string>

#include "core/runtime/pass_through.h"
#include "core/runtime/stream_layer.h"

namespace kestrune {

inline constexpr ErrorCode kErrBufferFull{"buffer full"};

class BufferedConn final : public StreamWrapper, public PassThrough {
 public:
  static constexpr size_t kDefaultReadAhead = 4096;
  static constexpr size_t kMaxPeek = 1 << 20;

  // `cached` is read first: bytes that somebody took from the stream too early.
  explicit BufferedConn(StreamPtr inner, ByteView cached = {});
  // What it read ahead goes first; then a relay may move bytes beneath it.
  PassThrough* AsPassThrough() override { return this; }
  // It has nothing of its own to say at the end.
  void Abort() override { inner_->Abort(); }

  // How much one read of the wrapped stream asks for. Layers that carry bulk data raise it.
  void SetReadAhead(size_t size) { read_ahead_ = size; }

  // The next `count` bytes, valid until the next call of the reader; the caller may decrypt them in
  // place. The stream's end is kErrEof with nothing buffered and kErrUnexpectedEof otherwise. More
  // than kMaxPeek is kErrBufferFull.
  Result<MutableBytes> Peek(size_t count);
  // Adds what one read of the wrapped stream gives, which may be nothing.
  Status ReadOnce() { return ReadMore(1); }
  // What is buffered, without waiting.
  MutableBytes PeekBuffered() { return buffer_.span(); }
  size_t Buffered() const { return buffer_.size(); }
  // Drops buffered bytes; there must be that many.
  void Discard(size_t count);

  // Up to and including the delimiter, without consuming it. kErrBufferFull beyond `limit` bytes.
  Result<std::string_view> PeekUntil(std::string_view delimiter, size_t limit);

  // Whether Peek has been called since the last reset.
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }

  // Fills `buffer` with what is buffered and the rest straight from the wrapped stream, which reads
  // nothing ahead: a large body is copied once. What was read before a failure is lost.
  Status ReadFull(MutableBytes buffer);

  Result<size_t> Read(MutableBytes buffer) override;
  Status WaitReadable() override;
  bool HoldsInput() const override { return !buffer_.empty(); }

 private:
  Status ReadMore(size_t missing);

  Buffer buffer_;
  size_t read_ahead_ = kDefaultReadAhead;
  bool peeked_ = false;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// The stream itself when it is a BufferedConn already.
BufferedConnPtr NewBufferedConn(StreamPtr stream);

}  // namespace kestrune
