/*
 * Turns WebSocket frames into a byte stream and back. NextFrame parses each header, leaves data
 * payloads to the base stream and handles control frames itself. Outgoing frames pass through
 * WriteFrame under the write lock, while answers to pings and closes wait in a one-place queue
 * that SendQueuedControl empties when that lock is free. After a close frame or a failed write,
 * output_ended_ makes WriteFrame refuse whatever follows.
 */
#include "core/wire/websocket/conn.h"

#include <cstring>

#include "platform/random.h"

namespace kestrune::websocket {
namespace {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

constexpr uint8_t kFinal = 0x80;
constexpr uint8_t kMasked = 0x80;
constexpr size_t kMaxControlPayload = 125;
constexpr std::array<uint8_t, 2> kNormalClosure = {0x03, 0xe8};
constexpr Duration kFarewellTime = 1s;

// Leaves the key turned to where the next byte of the frame needs it.
void Mask(MutableBytes out, ByteView in, std::array<uint8_t, 4>& key) {
  uint32_t half;
  std::memcpy(&half, key.data(), sizeof(half));
  // Two copies of the key side by side mask eight bytes at a time; memcpy on both sides makes this
  // work for any alignment and byte order.
  const uint64_t wide = uint64_t{half} << 32 | half;
  const uint8_t* const from = in.data();
  uint8_t* const to = out.first(in.size()).data();
  size_t at = 0;
  for (; at + sizeof(wide) <= in.size(); at += sizeof(wide)) {
    uint64_t word;
    std::memcpy(&word, from + at, sizeof(word));
    word ^= wide;
    std::memcpy(to + at, &word, sizeof(word));
  }
  for (; at < in.size(); ++at) to[at] = from[at] ^ key[at % 4];
  // After a piece of 7 bytes the key turns by 3, so the next piece starts with the key's fourth
  // byte.
  std::rotate(key.begin(), key.begin() + in.size() % 4, key.end());
}

}  // namespace

Result<size_t> Conn::NextFrame(MutableBytes) {
  const Result<MutableBytes> next = Need(2);
  // A peer that has finished says so with a close frame; without one the connection was cut.
  if (!next && next.error().Is(kErrEof)) {
    return Fail(
        Error(kErrConnectionReset, "websocket: the connection ended without a close frame"));
  }
  const ByteView start = TRY(next);
  // The FIN bit is not looked at, since fragments and whole messages join the same run of bytes.
  const uint8_t opcode = start[0] & 0x0f;
  const bool masked = start[1] & kMasked;
  uint64_t length = start[1] & ~kMasked;
  const size_t length_size = length == 126 ? 2 : length == 127 ? 8 : 0;
  const size_t header_size = 2 + length_size + (masked ? 4 : 0);

  ByteReader header(TRY(Need(header_size)).subspan(2));
  if (length_size == 2) length = TRY(header.U16());
  if (length_size == 8) length = TRY(header.U64());
  if (length > INT64_MAX) return Fail("websocket error: invalid frame length");
  read_mask_.reset();
  if (masked) read_mask_ = TRY(header.Array<4>());

  if (opcode < kClose) {
    // The reserved opcodes 3 to 7 have their payload skipped instead of delivered.
    const bool is_data = opcode == kContinuation || opcode == kText || opcode == kBinary;
    Expect(header_size, is_data ? length : 0, is_data ? 0 : length);
    return 0;
  }
  // Checked before Need, so that a control frame asks for at most 125 payload bytes, whatever
  // length it announces.
  if (length > kMaxControlPayload) return Fail("websocket error: control frame too long");
  const MutableBytes payload = TRY(Need(header_size + length)).subspan(header_size);
  DecodePayload(payload);
  if (opcode == kPing) QueueControl(kPong, payload);
  if (opcode == kClose) QueueControl(kClose, kNormalClosure);
  Expect(header_size + length);
  if (opcode == kClose) return Fail(kErrEof);
  return 0;
}

void Conn::DecodePayload(MutableBytes payload) {
  if (read_mask_) Mask(payload, payload, *read_mask_);
}

Status Conn::WriteParts(std::span<const ByteView> parts) {
  // Nothing to send makes no frame here, whereas WriteText sends a frame even for an empty string.
  const bool empty = std::all_of(parts.begin(), parts.end(), [](ByteView p) { return p.empty(); });
  return empty ? Status() : WriteMessage(kBinary, parts);
}

Status Conn::WriteText(std::string_view text) {
  const ByteView bytes = AsBytes(text);
  return WriteMessage(kText, {&bytes, 1});
}

Status Conn::WriteMessage(uint8_t opcode, std::span<const ByteView> parts) {
  {
    // The lock must be released before SendQueuedControl, whose try_lock would otherwise fail and
    // leave a queued answer unsent.
    const std::lock_guard lock(write_mutex_);
    TRY(WriteFrame(opcode, parts));
  }
  SendQueuedControl();
  return {};
}

// The caller must hold write_mutex_, which guards output_ended_ and keeps frames from mixing.
Status Conn::WriteFrame(uint8_t opcode, std::span<const ByteView> parts) {
  if (output_ended_) return Fail(kErrClosed);
  size_t size = 0;
  for (const ByteView part : parts) size += part.size();
  const uint8_t mask_bit = side_ == Side::kClient ? kMasked : 0;
  ByteWriter header;
  header.U8(kFinal | opcode);
  if (size <= 125) {
    header.U8(mask_bit | size);
  } else if (size <= UINT16_MAX) {
    header.U8(mask_bit | 126).U16(size);
  } else {
    header.U8(mask_bit | 127).U64(size);
  }

  Status written;
  if (side_ == Side::kClient) {
    MaskKey key = platform::RandomArray<4>();
    // The key goes into the header before any masking, because Mask turns it.
    header.Put(key);
    Buffer frame(header.size() + size);
    MutableBytes rest = frame.span().subspan(CopyBytes(frame, header.view()));
    for (const ByteView part : parts) {
      Mask(rest, part, key);
      rest = rest.subspan(part.size());
    }
    written = inner_->Write(frame);
  } else {
    std::vector<ByteView> frame = {header.view()};
    frame.insert(frame.end(), parts.begin(), parts.end());
    written = inner_->WriteParts(frame);
  }
  // Nothing may follow a close frame, or half a frame.
  output_ended_ = opcode == kClose || !written;
  return written;
}

void Conn::QueueControl(uint8_t opcode, ByteView payload) {
  {
    const std::lock_guard lock(control_mutex_);
    control_.emplace(opcode, ToBytes(payload));
  }
  SendQueuedControl();
}

void Conn::SendQueuedControl() {
  while (true) {
    std::unique_lock lock(control_mutex_);
    // A failed try_lock leaves the frame to the lock's holder, which looks at the queue once its
    // own frame is written.
    if (!control_ || !write_mutex_.try_lock()) return;
    const std::lock_guard writing(write_mutex_, std::adopt_lock);
    const auto [opcode, payload] = *std::exchange(control_, std::nullopt);
    // Released before the write, so that queueing a frame does not wait for the network; the loop
    // then looks for one queued meanwhile.
    lock.unlock();
    const ByteView part = payload;
    (void)WriteFrame(opcode, {&part, 1});  // a broken carrier shows in the next call
  }
}

void Conn::Close() {
  // Set first, so that a peer that does not read cannot hold up the close frame for long. If a
  // close frame has already gone out, WriteFrame refuses this one.
  inner_->SetWriteDeadline(After(kFarewellTime));
  QueueControl(kClose, kNormalClosure);
  inner_->Close();
}

}  // namespace kestrune::websocket
