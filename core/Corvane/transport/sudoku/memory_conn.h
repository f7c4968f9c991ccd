// A connection over memory: it gives its input and then its end, and keeps what is written. The
// handshake uses it to try a table on what a client has sent, and to make and read the hellos that
// travel inside HTTP requests.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::sudoku {

class MemoryConn final : public Stream {
 public:
  explicit MemoryConn(ByteView input = {}) : rest_(input) {}

  const Bytes& written() const { return written_; }

  Result<size_t> Read(MutableBytes buffer) override {
    if (rest_.empty()) return Fail(kErrEof);
    const size_t count = std::min(buffer.size(), rest_.size());
    std::copy_n(rest_.begin(), count, buffer.begin());
    rest_ = rest_.subspan(count);
    return count;
  }
  Status Write(ByteView bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    return {};
  }
  void Close() override {}
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return NetAddr::Opaque("local"); }
  NetAddr RemoteAddr() const override { return NetAddr::Opaque("remote"); }

 private:
  ByteView rest_;
  Bytes written_;
};

}  // namespace kestrune::sudoku
