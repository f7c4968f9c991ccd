#include "core/Corvane/transport/sudoku/obfs/sudoku/conn.h"

#include "core/Corvane/transport/sudoku/obfs/sudoku/decode_avx2.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/encode_avx2.h"
#include "core/runtime/task.h"

namespace kestrune::sudoku {
namespace {

// The largest that the buffer pool keeps. A payload byte arrives as four to five wire bytes, and
// the system's share of a read, beyond the copy, falls with its size.
constexpr size_t kRawBufferSize = 256 << 10;
// Small enough that a piece's encoding fits a pooled buffer.
constexpr size_t kPiece = 16 << 10;

// Reads no more than `per_byte` wire bytes for each wanted payload byte, so that little decoded
// data has to wait in the pending bytes.
size_t RawReadSize(size_t wanted, size_t per_byte) {
  return std::min(kRawBufferSize, wanted * per_byte + 64);
}

// Places a decoded byte in the caller's buffer, or keeps it for later.
void Place(MutableBytes out, size_t& produced, PendingBytes& pending, uint8_t byte) {
  if (produced < out.size()) {
    out[produced++] = byte;
  } else {
    pending.Push(byte);
  }
}

// A write's pieces, shared with the tasks that encode them. Whoever takes a piece first encodes it,
// so that a task that begins after its write has taken every piece touches nothing of the write.
class Pieces {
 public:
  struct Piece {
    Buffer encoded;
    SudokuRand rand{0};
    std::atomic<bool> taken = false;
    Event done;  // once a task has encoded it
  };

  Pieces(TablePtr table, uint64_t threshold, ByteView bytes, size_t size)
      : table_(std::move(table)),
        threshold_(threshold),
        bytes_(bytes),
        size_(size),
        pieces_((bytes.size() + size - 1) / size) {
    // Taken here, where they go back.
    for (size_t index = 0; index < pieces_.size(); ++index) {
      pieces_[index].encoded = Buffer(EncodedSizeBound(Payload(index).size(), threshold_));
    }
  }

  size_t count() const { return pieces_.size(); }
  Piece& at(size_t index) { return pieces_[index]; }

  bool Take(size_t index) { return !pieces_[index].taken.exchange(true); }

  void Encode(size_t index, SudokuRand& rand) {
    Buffer& piece = pieces_[index].encoded;
    const uint8_t* end = EncodeSudokuPiece(piece.data(), *table_, rand, threshold_, Payload(index),
                                           index + 1 == pieces_.size());
    piece.Truncate(size_t(end - piece.data()));
  }

  void EncodeIfFree(size_t index) {
    if (!Take(index)) return;
    Encode(index, pieces_[index].rand);
    pieces_[index].done.Set();
  }

  void Release() {
    for (Piece& piece : pieces_) piece.encoded = Buffer();
  }

 private:
  ByteView Payload(size_t index) const {
    const size_t offset = index * size_;
    return bytes_.subspan(offset, std::min(size_, bytes_.size() - offset));
  }

  const TablePtr table_;
  const uint64_t threshold_;
  const ByteView bytes_;
  const size_t size_;
  std::vector<Piece> pieces_;
};

}  // namespace

uint8_t* PendingBytes::Extend(size_t count) {
  data_.resize(data_.size() + count);
  return data_.data() + data_.size() - count;
}

size_t PendingBytes::Drain(MutableBytes out) {
  const size_t count = std::min(out.size(), data_.size() - offset_);
  std::copy_n(data_.begin() + ptrdiff_t(offset_), count, out.begin());
  offset_ += count;
  if (offset_ == data_.size()) {
    data_.clear();
    offset_ = 0;
  }
  return count;
}

SudokuConn::SudokuConn(StreamPtr inner, TablePtr table, int padding_min, int padding_max,
                       bool record)
    : StreamLayer(std::move(inner)),
      table_(std::move(table)),
      rand_(SudokuRand::NewSeeded()),
      threshold_(PickPaddingThreshold(rand_, padding_min, padding_max)),
      recording_(record) {}

Result<size_t> SudokuConn::Read(MutableBytes buffer) {
  if (buffer.empty()) return 0;
  if (misread_) return Fail(kErrMapMiss);
  if (!pending_.empty()) return pending_.Drain(buffer);
  size_t produced = 0;
  while (true) {
    TRY(inner_->WaitReadable());
    size_t size = RawReadSize(buffer.size() - produced, 9);
    if (recording_) {
      const std::lock_guard lock(record_mutex_);
      if (recording_) {
        if (recorded_.size() >= kMaxRecorded) return Fail(kErrRecordLimit);
        size = std::min(size, kMaxRecorded - recorded_.size());
      }
    }
    Buffer raw(size);
    const Result<size_t> got = inner_->Read(raw.span());
    if (!got) {
      if (produced > 0) return produced;
      if (!pending_.empty()) return pending_.Drain(buffer);
      return Fail(got.error());
    }
    const ByteView bytes = raw.view().first(*got);
    if (recording_ && !bytes.empty()) {
      const std::lock_guard lock(record_mutex_);
      if (recording_) recorded_.insert(recorded_.end(), bytes.begin(), bytes.end());
    }
    if (!DecodeRaw(raw.span().first(*got), buffer, produced)) {
      misread_ = true;
      return Fail(kErrMapMiss);
    }
    if (produced > 0) return produced;
  }
}

bool SudokuConn::DecodeRaw(MutableBytes raw, MutableBytes buffer, size_t& produced) {
  // The hint bytes move to the front, after those of a group begun in an earlier read, and
  // whole groups are decoded at once.
  const ByteLayout& layout = table_->layout();
  size_t hints = 0;
  if (avx2::HasAvx2()) {
    hints = avx2::KeepHints(raw.data(), raw.size(), layout.hint_mask, layout.hint_value,
                            layout.hint_extra);
  } else {
    for (const uint8_t byte : raw) {
      raw[hints] = byte;
      hints += layout.IsHint(byte);
    }
  }
  MutableBytes rest = raw.first(hints);
  if (hint_count_ > 0) {
    const size_t taken = std::min(rest.size(), 4 - hint_count_);
    std::copy_n(rest.begin(), taken, hints_.begin() + ptrdiff_t(hint_count_));
    hint_count_ += taken;
    rest = rest.subspan(taken);
    if (hint_count_ < 4) return true;
    hint_count_ = 0;
    const std::optional<uint8_t> decoded =
        table_->Decode(hints_[0], hints_[1], hints_[2], hints_[3]);
    if (!decoded) return false;
    Place(buffer, produced, pending_, *decoded);
  }
  const size_t groups = rest.size() / 4;
  const size_t direct = std::min(groups, buffer.size() - produced);
  if (!table_->DecodeGroups(rest.first(direct * 4), buffer.data() + produced)) return false;
  produced += direct;
  if (groups > direct && !table_->DecodeGroups(rest.subspan(direct * 4, (groups - direct) * 4),
                                               pending_.Extend(groups - direct))) {
    return false;
  }
  hint_count_ = rest.size() % 4;
  std::copy_n(rest.end() - ptrdiff_t(hint_count_), hint_count_, hints_.begin());
  return true;
}

Status SudokuConn::Write(ByteView bytes) {
  if (bytes.empty()) return {};
  const std::lock_guard lock(write_mutex_);
  // In pieces of even sizes.
  const size_t most = (bytes.size() + kPiece - 1) / kPiece;
  const size_t size = (bytes.size() + most - 1) / most;
  const auto pieces = std::make_shared<Pieces>(table_, threshold_, bytes, size);
  const size_t count = pieces->count();
  // The pieces after the first are encoded on other loops meanwhile, each with a generator of its
  // own drawn from this one: which hints and padding a piece takes is the sender's own choice.
  // While the tasks of earlier writes that have not ended are as many as this one would start,
  // their loops are behind, and more would only pile up there, each with a stack.
  const bool helped = LoopCount() >= 2 && encoders_.size() < count;
  for (size_t index = 1; index < count; ++index) {
    pieces->at(index).rand = SudokuRand(rand_.Uint64());
    if (helped) {
      (void)encoders_.Spawn([pieces, index] { pieces->EncodeIfFree(index); },
                            Placement::kOtherLoop);
    }
  }
  pieces->Encode(0, rand_);
  // The first goes out while the others are still being encoded, and they follow in one write.
  const size_t rest = count > 1 ? 1 : 0;
  const Status first = rest > 0 ? inner_->Write(pieces->at(0).encoded.view()) : Status();
  // Those that no task has begun by now are encoded here, the last first, whose tasks were the
  // last to be started: a loop that is slow to start, or that stops and drops its task, holds up
  // no write.
  for (size_t index = count; index-- > 1;) {
    if (pieces->Take(index)) {
      if (first) pieces->Encode(index, pieces->at(index).rand);
    } else {
      pieces->at(index).done.Wait();
    }
  }
  TRY(first);
  std::vector<ByteView> parts;
  parts.reserve(count);
  for (size_t index = rest; index < count; ++index) {
    parts.push_back(pieces->at(index).encoded.view());
  }
  const Status written = inner_->WriteParts(parts);
  // The storage goes back here, rather than with a task that ends later.
  pieces->Release();
  return written;
}

Status SudokuConn::WaitReadable() {
  return pending_.empty() && !misread_ ? inner_->WaitReadable() : Status();
}

void SudokuConn::StopRecording() {
  const std::lock_guard lock(record_mutex_);
  recording_ = false;
  Bytes().swap(recorded_);
}

Bytes SudokuConn::Recorded() const {
  const std::lock_guard lock(record_mutex_);
  return recorded_;
}

PackedConn::PackedConn(StreamPtr inner, TablePtr table, int padding_min, int padding_max)
    : StreamLayer(std::move(inner)),
      table_(std::move(table)),
      rand_(SudokuRand::NewSeeded()),
      threshold_(PickPaddingThreshold(rand_, padding_min, padding_max)) {
  const uint8_t marker = table_->layout().pad_marker;
  for (const uint8_t byte : table_->padding_pool()) {
    if (byte != marker) pad_pool_.push_back(byte);
  }
  if (pad_pool_.empty()) pad_pool_.push_back(marker);
}

Result<size_t> PackedConn::Read(MutableBytes buffer) {
  if (buffer.empty()) return 0;
  if (!pending_.empty()) return pending_.Drain(buffer);
  const ByteLayout& layout = table_->layout();
  size_t produced = 0;
  while (produced == 0) {
    TRY(inner_->WaitReadable());
    Buffer raw(RawReadSize(buffer.size() - produced, 2));
    const Result<size_t> got = inner_->Read(raw.span());
    if (!got) {
      if (got.error().Is(kErrEof)) read_bits_ = 0, read_count_ = 0;
      if (produced > 0) return produced;
      if (!pending_.empty()) return pending_.Drain(buffer);
      return Fail(got.error());
    }
    for (const uint8_t byte : raw.view().first(*got)) {
      if (!layout.IsHint(byte)) {
        if (byte == layout.pad_marker) read_bits_ = 0, read_count_ = 0;
        continue;
      }
      if (!layout.group_valid[byte]) return Fail(kErrMapMiss);
      read_bits_ = (read_bits_ << 6) | layout.decode_group[byte];
      read_count_ += 6;
      if (read_count_ >= 8) {
        read_count_ -= 8;
        Place(buffer, produced, pending_, uint8_t(read_bits_ >> read_count_));
        read_bits_ &= (uint64_t{1} << read_count_) - 1;
      }
    }
  }
  return produced;
}

void PackedConn::Pad(Bytes& out) { out.push_back(pad_pool_[rand_.Intn(int(pad_pool_.size()))]); }

void PackedConn::MaybePad(Bytes& out) {
  if (threshold_ != 0 && rand_.Uint32() < threshold_) {
    out.push_back(pad_pool_[(uint64_t(pad_pool_.size()) * rand_.Uint32()) >> 32]);
  }
}

void PackedConn::EmitGroup(Bytes& out, uint8_t group) {
  MaybePad(out);
  out.push_back(table_->layout().encode_group[group & 0x3f]);
}

void PackedConn::PushByte(Bytes& out, uint8_t byte) {
  bits_ = (bits_ << 8) | byte;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    EmitGroup(out, uint8_t(bits_ >> bit_count_));
    bits_ &= (uint64_t{1} << bit_count_) - 1;
  }
}

void PackedConn::FinishBits(Bytes& out) {
  if (bit_count_ <= 0) return;
  out.push_back(table_->layout().encode_group[(bits_ << (6 - bit_count_)) & 0x3f]);
  bits_ = 0;
  bit_count_ = 0;
  out.push_back(table_->layout().pad_marker);
}

Status PackedConn::Write(ByteView bytes) {
  if (bytes.empty()) return {};
  const std::lock_guard lock(write_mutex_);
  Bytes out;
  out.reserve(threshold_ != 0 ? bytes.size() * 3 / 2 + 32 : (bytes.size() + 2) / 3 * 4 + 32);

  // The first bytes of every write are spread out by padding, so that no write starts with a
  // recognisable run of groups.
  Pad(out);
  if (rand_.Intn(2) + 1 == 2) Pad(out);
  size_t index = 0;
  int gap = rand_.Intn(2) + 1, since = 0;
  for (const size_t prefix = std::min<size_t>(bytes.size(), 14); index < prefix; ++index) {
    PushByte(out, bytes[index]);
    if (++since == gap) {
      Pad(out);
      gap = rand_.Intn(2) + 1;
      since = 0;
    }
  }
  while (bit_count_ > 0 && index < bytes.size()) PushByte(out, bytes[index++]);
  while (bytes.size() - index >= 3) {
    const uint8_t a = bytes[index], b = bytes[index + 1], c = bytes[index + 2];
    EmitGroup(out, a >> 2);
    EmitGroup(out, uint8_t(((a << 4) & 0x3f) | (b >> 4)));
    EmitGroup(out, uint8_t(((b << 2) & 0x3f) | (c >> 6)));
    EmitGroup(out, c & 0x3f);
    index += 3;
  }
  while (index < bytes.size()) PushByte(out, bytes[index++]);
  FinishBits(out);
  MaybePad(out);
  return inner_->Write(out);
}

Status PackedConn::Flush() {
  const std::lock_guard lock(write_mutex_);
  Bytes out;
  FinishBits(out);
  MaybePad(out);
  if (out.empty()) return {};
  return inner_->Write(out);
}

Status PackedConn::WaitReadable() { return pending_.empty() ? inner_->WaitReadable() : Status(); }

SplitConn::SplitConn(StreamPtr raw, StreamPtr reader, StreamPtr writer, std::vector<Closer> closers)
    : StreamLayer(std::move(raw)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      closers_(std::move(closers)) {}

Status SplitConn::RunClosers() {
  Status first;
  for (const Closer& closer : closers_) {
    if (!closer) continue;
    const Status status = closer();
    if (first && !status) first = status;
  }
  return first;
}

Status SplitConn::CloseWrite() {
  const Status flushed = RunClosers();
  const Status closed = inner_->CloseWrite();
  if (!closed && closed.error().Is(kErrUnsupported)) {
    inner_->Close();
    return flushed;
  }
  return flushed ? closed : flushed;
}

void SplitConn::Close() {
  // What is still to be written goes first, for a while at most: a write that waits on a peer
  // which never reads holds the writer's turn, which the closers take.
  inner_->SetWriteDeadline(After(kCloseFlushTimeout));
  (void)RunClosers();
  inner_->Close();
}

void SplitConn::ReplaceWriter(StreamPtr writer, std::vector<Closer> closers) {
  writer_ = std::move(writer);
  closers_ = std::move(closers);
}

DownlinkWriter NewServerDownlinkWriter(StreamPtr raw, TablePtr table, int padding_min,
                                       int padding_max, bool pure) {
  if (pure) {
    return {std::make_shared<SudokuConn>(std::move(raw), std::move(table), padding_min, padding_max,
                                         false),
            {}};
  }
  auto packed =
      std::make_shared<PackedConn>(std::move(raw), std::move(table), padding_min, padding_max);
  return {packed, {[packed] { return packed->Flush(); }}};
}

}  // namespace kestrune::sudoku
