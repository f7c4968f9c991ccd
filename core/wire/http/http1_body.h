// The bodies of HTTP/1 messages: where one ends (RFC 9112 section 6), and reading and writing it.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/http/message.h"

namespace kestrune::http {

struct Framing {
  enum Kind { kLength, kChunked, kUntilClose };

  Kind kind = kLength;
  uint64_t length = 0;

  bool empty() const { return kind == kLength && length == 0; }
};

// These refuse heads that two readers could take differently.
Result<Framing> RequestFraming(const RequestHead& request);
Result<Framing> ResponseFraming(std::string_view method, const ResponseHead& response);
bool MayHaveBody(std::string_view method, int status);

// Whether the sender means to go on using the connection.
bool KeepsAlive(Version version, const Headers& headers);

// Reads one body and nothing behind it. A read that timed out has lost nothing.
class BodyReader {
 public:
  BodyReader(BufferedConn& in, const Framing& framing);

  // kErrEof at the body's end, and kErrUnexpectedEof where the stream ends before it.
  Result<size_t> Read(MutableBytes buffer);
  Status WaitReadable();
  bool finished() const { return step_ == Step::kFinished; }
  const Headers& trailers() const { return trailers_; }

 private:
  enum class Step { kChunkSize, kData, kChunkEnd, kTrailers, kFinished };

  Status ReadChunkLine();
  void TakeBufferedFraming();
  Result<size_t> ReadData(MutableBytes buffer);

  BufferedConn* in_;
  Framing::Kind kind_;
  Step step_;
  uint64_t left_;
  size_t trailer_room_ = kMaxHeadSize;
  Headers trailers_;
};

class BodyWriter {
 public:
  BodyWriter(Stream& out, const Framing& framing) : out_(&out), framing_(framing) {}

  // Fails beyond the announced length.
  Status Write(ByteView bytes);
  // Fails short of the announced length. Only a chunked body carries the trailers.
  Status Finish(const Headers& trailers = {});
  // Whether the peer can tell that it has the whole body without the connection being closed.
  bool complete() const { return framing_.empty(); }

 private:
  Stream* out_;
  Framing framing_;          // of what is still to come
  bool chunk_open_ = false;  // its closing line not yet sent
};

}  // namespace kestrune::http
