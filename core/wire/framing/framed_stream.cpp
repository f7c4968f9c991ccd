/*
 * Turns the frames that a layer parses into a plain run of bytes. Read and ReadFrame drive Step,
 * which asks the layer's NextFrame for a new frame, moves payload out through DecodePayload, or
 * drops the trailer. payload_ and trailer_ hold what is still owed of the current frame, and the
 * next one is parsed only when both are zero. may_wait_ passes from the two readers to Need and
 * decides whether a step may block.
 */
#include "core/wire/framing/framed_stream.h"

namespace kestrune {
namespace {

constexpr ErrorCode kErrNotArrived{"the frame has not arrived"};

}  // namespace

FramedStream::FramedStream(StreamPtr inner)
    : StreamLayerOver(std::make_shared<BufferedConn>(std::move(inner))) {
  inner_->SetReadAhead(kBatchSize);
}

Result<MutableBytes> FramedStream::Need(size_t count) {
  // A wake-up that brings nothing goes back to the caller, who can then wait without a buffer.
  if (may_wait_ && inner_->Buffered() == 0) TRY(inner_->ReadOnce());
  // While waiting is allowed, one buffered byte is enough and Peek waits for the rest. In later
  // steps all of it must be there: with 3 of 5 header bytes buffered, Read returns what it has
  // filled so far.
  if (inner_->Buffered() < (may_wait_ ? 1 : count)) return Fail(kErrNotArrived);
  return inner_->Peek(count);
}

void FramedStream::Expect(size_t header, uint64_t payload, uint64_t trailer) {
  inner_->Discard(header);
  payload_ = payload;
  trailer_ = trailer;
  if (payload == kUnframed) inner_->SetReadAhead(0);
}

void FramedStream::SkipArrivedTrailer() {
  const size_t count = std::min<uint64_t>(trailer_, inner_->Buffered());
  inner_->Discard(count);
  trailer_ -= count;
}

Result<size_t> FramedStream::Step(MutableBytes out) {
  // This comes before the trailer's check, so the end is given without waiting for a last trailer.
  if (payload_ == 0 && ending_) return Fail(end_);
  if (payload_ == 0 && trailer_ == 0) return NextFrame(out);
  if (payload_ == 0) {
    if (const Result<MutableBytes> arrived = Need(1); !arrived) {
      return Fail(arrived.error().Is(kErrEof) ? kErrUnexpectedEof : arrived.error());
    }
    SkipArrivedTrailer();
    return 0;
  }
  const Result<size_t> count = inner_->Read(out.first(std::min<uint64_t>(out.size(), payload_)));
  if (!count) {
    return payload_ != kUnframed && count.error().Is(kErrEof) ? Fail(kErrUnexpectedEof) : count;
  }
  DecodePayload(out.first(*count));
  if (payload_ != kUnframed) payload_ -= *count;
  if (payload_ == 0) SkipArrivedTrailer();
  return count;
}

Result<size_t> FramedStream::Read(MutableBytes buffer) {
  if (failure_) return Fail(*failure_);
  // Only the first step may wait. Giving zero bytes after a frame without payload lets an idle
  // caller put its buffer away.
  size_t filled = 0;
  for (may_wait_ = true; filled < buffer.size() && (may_wait_ || inner_->Buffered() > 0);
       may_wait_ = false) {
    const Result<size_t> count = Step(buffer.subspan(filled));
    if (count) {
      filled += *count;
      continue;
    }
    if (count.error().Is(kErrNotArrived)) break;
    // A time-out is not kept, so the next call goes on where this one stopped. Any other failure
    // is kept, and comes out on the next call if this one already has bytes to give.
    if (!count.error().Is(kErrTimeout)) failure_ = count.error();
    if (filled == 0) return count;
    break;
  }
  return filled;
}

Status FramedStream::WaitReadable() {
  return failure_ || (ending_ && payload_ == 0) ? Status() : inner_->WaitReadable();
}

Result<Buffer> FramedStream::ReadFrame() {
  may_wait_ = true;
  while (payload_ == 0) {
    if (failure_) return Fail(*failure_);
    const Result<size_t> step = Step({});
    if (step || step.error().Is(kErrNotArrived)) continue;
    if (!step.error().Is(kErrTimeout)) failure_ = step.error();
    return Fail(step.error());
  }
  const ByteView payload = TRY(inner_->Peek(payload_));
  Buffer frame = Buffer::CopyOf(payload);
  DecodePayload(frame);
  // The payload counts as a header here, which drops it from the buffer and leaves its trailer
  // still to be skipped.
  Expect(frame.size(), 0, trailer_);
  SkipArrivedTrailer();
  return frame;
}

}  // namespace kestrune
