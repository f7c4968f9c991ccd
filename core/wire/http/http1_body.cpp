/*
 * Works out from a head how its body is delimited, and reads or writes a body by that framing. The
 * reader is a state machine: a chunked body goes from size line to data to closing line and round
 * again, until a size of 0 leads to the trailers and the end; other bodies begin at the data. The
 * writer keeps count against a declared length, or wraps each write in a chunk, and needs Finish
 * to end a chunked body.
 */
#include "core/wire/http/http1_body.h"

#include "base/text.h"

namespace kestrune::http {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kMaxChunkLine = 4096;

Result<uint64_t> ParseSize(std::string_view text, int base) {
  // Keeps out signs, so "+1" and "-1" fail here. Letters pass because chunk sizes are hexadecimal.
  if (text.empty() || !IsLetterOrDigit(text[0])) return Fail(kErrSyntax);
  return ParseInt<uint64_t>(text, base);
}

// Nothing when the headers are silent.
Result<std::optional<Framing>> DeclaredFraming(Version version, const Headers& headers) {
  if (headers.Has("Transfer-Encoding")) {
    const auto codings = headers.Tokens("Transfer-Encoding");
    // Only a lone "chunked" is understood: "gzip, chunked" gives two codings and is refused.
    if (version == Version::kHttp10 || codings.size() != 1 ||
        !EqualsIgnoreCase(codings[0], "chunked")) {
      return Fail("unsupported transfer encoding");
    }
    return Framing{Framing::kChunked};
  }
  std::optional<Framing> framing;
  for (const std::string_view text : headers.Values("Content-Length")) {
    const Result<uint64_t> length = ParseSize(text, 10);
    // Repeated lengths must agree: 5 and 5 count as 5, while 1 and 2 are an error.
    if (!length || (framing && framing->length != *length)) return Fail("bad Content-Length");
    framing = {Framing::kLength, *length};
  }
  return framing;
}

// Inside a body the end of the stream is a failure; plain kErrEof is kept for a body that is
// complete.
Error CutShort(const Error& error) { return error.Is(kErrEof) ? kErrUnexpectedEof : error; }

}  // namespace

Result<Framing> RequestFraming(const RequestHead& request) {
  if (request.headers.Has("Transfer-Encoding") && request.headers.Has("Content-Length")) {
    return Fail("both Transfer-Encoding and Content-Length");
  }
  // A request that declares nothing has no body, whereas such a response runs until the connection
  // closes.
  return TRY(DeclaredFraming(request.version, request.headers)).value_or(Framing());
}

Result<Framing> ResponseFraming(std::string_view method, const ResponseHead& response) {
  // This goes before the headers, as the answer to a HEAD may declare a length for which no bytes
  // follow.
  if (!MayHaveBody(method, response.status)) return Framing();
  const auto declared = TRY(DeclaredFraming(response.version, response.headers));
  return declared.value_or(Framing{Framing::kUntilClose});
}

bool MayHaveBody(std::string_view method, int status) {
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

bool KeepsAlive(Version version, const Headers& headers) {
  if (headers.HasToken("Connection", "close")) return false;
  return version != Version::kHttp10 || headers.HasToken("Connection", "keep-alive");
}

// A body that runs until close gets the largest count, so that `left_` never limits its reads.
BodyReader::BodyReader(BufferedConn& in, const Framing& framing)
    : in_(&in),
      kind_(framing.kind),
      step_(framing.empty()              ? Step::kFinished
            : kind_ == Framing::kChunked ? Step::kChunkSize
                                         : Step::kData),
      left_(kind_ == Framing::kUntilClose ? UINT64_MAX : framing.length) {}

Result<size_t> BodyReader::Read(MutableBytes buffer) {
  while (step_ != Step::kData) {
    if (finished()) return Fail(kErrEof);
    TRY(ReadChunkLine());
  }
  return ReadData(buffer);
}

// A chunk's framing may be all that is buffered: it is taken here, so that Read finds data.
Status BodyReader::WaitReadable() {
  while (step_ != Step::kData && !finished()) {
    TRY(in_->WaitReadable());
    TRY(ReadChunkLine());
  }
  // A finished body is readable at once: the next Read gives the end without waiting on the
  // connection.
  return finished() ? Status() : in_->WaitReadable();
}

Result<size_t> BodyReader::ReadData(MutableBytes buffer) {
  // Bytes past `left_` belong to the next chunk line or message and must stay in the buffer.
  const Result<size_t> count = in_->Read(buffer.first(std::min<uint64_t>(buffer.size(), left_)));
  if (!count) return Fail(kind_ == Framing::kUntilClose ? count.error() : CutShort(count.error()));
  left_ -= *count;
  if (left_ == 0) step_ = kind_ == Framing::kChunked ? Step::kChunkEnd : Step::kFinished;
  TakeBufferedFraming();
  return count;
}

// Framing that came with the data is taken at once, so that it holds no buffer while the reader
// waits for the next chunk. An error here shows again on the next read.
void BodyReader::TakeBufferedFraming() {
  // A line feed must already be buffered, or ReadChunkLine would block after data was read. Once
  // "abc" is read from "3\r\nabc\r\nA\r\n", this takes both the closing line and "A", leaving 10
  // bytes due.
  while (step_ != Step::kData && !finished() &&
         AsText(in_->PeekBuffered()).find('\n') != std::string_view::npos) {
    if (!ReadChunkLine()) return;
  }
}

Status BodyReader::ReadChunkLine() {
  // Trailer lines draw on one shared allowance, reduced by each, so their total is bounded; other
  // lines have a limit each.
  const auto peeked =
      in_->PeekUntil("\n", step_ == Step::kTrailers ? trailer_room_ : kMaxChunkLine);
  if (!peeked) return Fail(CutShort(peeked.error()));
  const std::string_view line = TrimSuffix(*peeked, kLineEnd);
  // Only a full CRLF was trimmed, so a line that ended in a bare line feed still holds it and is
  // refused.
  if (line.find_first_of(kLineEnd) != std::string_view::npos ||
      (step_ == Step::kChunkEnd && !line.empty())) {
    return Fail("malformed chunked encoding");
  }

  if (step_ == Step::kChunkEnd) {
    step_ = Step::kChunkSize;
  } else if (step_ == Step::kChunkSize) {
    // An extension is dropped: "3;x=y" means 3. A size of 17 digits such as 10000000000000000
    // overflows 64 bits and fails.
    left_ = TRY(ParseSize(TrimRight(Cut(line, ";").before), 16), "invalid chunk length");
    step_ = left_ > 0 ? Step::kData : Step::kTrailers;
  } else if (line.empty()) {
    TRY(trailers_.Validate());
    step_ = Step::kFinished;
  } else {
    const auto [name, value, found] = Cut(line, ":");
    if (!found) return Fail("malformed trailer");
    trailers_.Add(std::string(name), std::string(Trim(value)));
    trailer_room_ -= peeked->size();
  }
  // This comes last because `line` points into the buffer, and a line that failed has to stay
  // there.
  in_->Discard(peeked->size());
  return {};
}

Status BodyWriter::Write(ByteView bytes) {
  // As a chunk, an empty write would have size 0, which ends the body.
  if (bytes.empty()) return {};
  if (framing_.kind == Framing::kChunked) {
    // A chunk's closing line goes out with the next one, so that a reader that takes just the
    // data has nothing left over in the layers below while it waits.
    const std::string size =
        fmt::format("{}{:x}\r\n", std::exchange(chunk_open_, true) ? kLineEnd : "", bytes.size());
    return WriteParts(*out_, {AsBytes(size), bytes});
  }
  if (framing_.kind == Framing::kLength && bytes.size() > framing_.length) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  TRY(out_->Write(bytes));
  if (framing_.kind == Framing::kLength) framing_.length -= bytes.size();
  return {};
}

Status BodyWriter::Finish(const Headers& trailers) {
  // Here the end is marked by closing the connection, which is left to the caller.
  if (framing_.kind == Framing::kUntilClose) return {};
  if (framing_.kind == Framing::kLength) {
    return complete() ? Status() : Fail("http: wrote less than the declared Content-Length");
  }
  TRY(trailers.Validate());
  // With no chunk written the end is "0\r\n\r\n"; after one, the line end still owed to it goes
  // first.
  std::string end = fmt::format("{}0\r\n", chunk_open_ ? kLineEnd : "");
  for (const auto& [name, value] : trailers) end += fmt::format("{}: {}\r\n", name, value);
  TRY(out_->Write(AsBytes(end.append(kLineEnd))));
  // With the framing cleared, a second Finish does not send another last chunk.
  framing_ = {};
  return {};
}

}  // namespace kestrune::http
