/*
 * Plays the wire bytes to a decoder once for each fault setting, and compares the bytes it gave
 * and the error it ended with against what is expected. Both checks go through Deliver, which lays
 * the faults lowest, the time-outs over them and the decoder on top.
 */
#include "tests/support/framing/decoder_check.h"

#include "base/encoding.h"
#include "base/text.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

class Hesitant final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  Result<size_t> Read(MutableBytes buffer) override {
    // The flag flips at each call, so the first read once enabled times out, the second goes
    // through, the third times out again.
    if (enabled && (hesitated_ = !hesitated_)) return Fail(kErrTimeout);
    return inner_->Read(buffer);
  }

  bool enabled = false;

 private:
  bool hesitated_ = false;
};

class PacketTexts final : public LayerOver<Stream, PacketStream> {
 public:
  using LayerOver::LayerOver;

  Result<size_t> Read(MutableBytes buffer) override {
    // The next datagram is read only when the last one's text is used up, so a 3-byte buffer gets
    // it in pieces without loss.
    if (text_.empty()) {
      const Packet packet = TRY(inner_->ReadPacket());
      text_.Append(AsBytes(fmt::format("{}={};", packet.addr, AsText(packet.data))));
    }
    return text_.MoveTo(buffer);
  }
  Status Write(ByteView) override { return Fail(kErrUnsupported); }
  NetAddr RemoteAddr() const override { return {}; }

 private:
  Buffer text_;
};

struct Outcome {
  Bytes plain;
  Error end;
};

Outcome Deliver(const Decoder& decoder, ByteView wire, const Faults& faults, size_t read_size) {
  const auto source =
      std::make_shared<Hesitant>(WithFaults(std::make_shared<ScriptedStream>(wire), faults));
  const Result<StreamPtr> stream = decoder(source);
  if (!stream) return {{}, stream.error()};
  // Set only after the decoder is made, so that reads made while it is set up meet no time-outs.
  source->enabled = faults.max_read == 1;
  for (Bytes plain, piece(read_size);;) {
    const Result<size_t> count = (*stream)->Read(piece);
    // A time-out adds no bytes and the read is tried again; any other error, the normal end
    // included, finishes the delivery.
    if (!count && !count.error().Is(kErrTimeout)) return {plain, count.error()};
    Append(plain, ByteView(piece).first(count.value_or(0)));
  }
}

bool Begins(ByteView whole, ByteView part) { return AsText(whole).starts_with(AsText(part)); }

}  // namespace

Status CheckDecoder(const Decoder& decoder, ByteView wire, ByteView plain) {
  // A decoder may take one way for a frame that fits the caller's buffer, and another otherwise.
  for (const size_t read_size : {3, 1 << 17}) {
    for (const size_t max_read : {size_t{1}, kNever}) {
      const Outcome got = Deliver(decoder, wire, {.max_read = max_read}, read_size);
      if (AsText(got.plain) != AsText(plain) || !got.end.Is(kErrEof)) {
        return Fail("in pieces of {} into {} bytes: {} and then {}", max_read, read_size,
                    Quote(AsText(got.plain).substr(0, 200)), got.end);
      }
    }
  }
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    // Only the bytes are judged here, not the error. A decoder that refuses the stream gives none,
    // which counts as a beginning.
    if (!Begins(plain, Deliver(decoder, wire, {.cut_at = cut}, 4096).plain)) {
      return Fail("cut at {}: wrong bytes", cut);
    }
  }
  return {};
}

Status CheckTamperProof(const Decoder& decoder, ByteView wire, ByteView plain) {
  for (size_t flip = 0; flip < wire.size(); ++flip) {
    // Even positions are read 3 bytes at a time and odd ones up to 4096, which exercises both
    // buffer sizes in one pass.
    const Outcome got = Deliver(decoder, wire, {.flip_at = flip}, flip % 2 == 0 ? 3 : 4096);
    if (!Begins(plain, got.plain)) return Fail("flip at {}: damaged bytes", flip);
    if (got.end.Is(kErrEof)) return Fail("flip at {}: no error", flip);
  }
  return {};
}

StreamPtr DescribePackets(PacketStreamPtr packets) {
  return std::make_shared<PacketTexts>(std::move(packets));
}

}  // namespace kestrune::test
