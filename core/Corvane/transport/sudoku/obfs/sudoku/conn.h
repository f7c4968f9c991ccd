// The grid codec on a live connection. SudokuConn carries the pure encoding (four hint bytes per
// payload byte, with padding) both ways; the server's one may record the raw bytes it reads, so
// that a connection whose handshake fails can go to a fallback with every byte. PackedConn carries
// the packed downlink, six payload bits per wire byte. SplitConn reads through one layer and writes
// through another over the same connection.
//
// Each has one reader and one writer at a time. The recording calls may come from any task.
#pragma once

#include <functional>
#include <mutex>

#include "core/Corvane/transport/sudoku/obfs/sudoku/table.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::sudoku {

inline constexpr ErrorCode kErrMapMiss{"INVALID_SUDOKU_MAP_MISS"};
inline constexpr ErrorCode kErrRecordLimit{"sudoku: too many bytes before the handshake"};

// The most that a recording connection keeps; reading beyond it fails, and nothing is lost.
inline constexpr size_t kMaxRecorded = 64 << 10;

// Decoded bytes that did not fit into the reader's buffer.
class PendingBytes {
 public:
  bool empty() const { return offset_ == data_.size(); }
  void Push(uint8_t byte) { data_.push_back(byte); }
  // Room for `count` more at the end.
  uint8_t* Extend(size_t count);
  size_t Drain(MutableBytes out);

 private:
  Bytes data_;
  size_t offset_ = 0;
};

class SudokuConn final : public StreamLayer {
 public:
  SudokuConn(StreamPtr inner, TablePtr table, int padding_min, int padding_max, bool record);

  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status WaitReadable() override;
  // The grid tells nothing of the stream's end, which the connection beneath tells: a stream that
  // broke lets the peer know so through it.
  void Abort() override { inner_->Abort(); }

  void StopRecording();
  // Every raw byte read since creation, while recording.
  Bytes Recorded() const;

 private:
  // Decodes what a read brought into the caller's buffer, and what does not fit into the pending
  // bytes. False for four hint bytes that are no group of ours.
  bool DecodeRaw(MutableBytes raw, MutableBytes buffer, size_t& produced);

  const TablePtr table_;
  PendingBytes pending_;
  std::array<uint8_t, 4> hints_{};
  size_t hint_count_ = 0;
  // After a group that is none of ours, what the pending bytes and hints hold is no data.
  bool misread_ = false;

  Mutex write_mutex_;
  SudokuRand rand_;
  uint64_t threshold_;

  std::atomic<bool> recording_;
  mutable std::mutex record_mutex_;
  Bytes recorded_;
  // A task that begins after its write has ended finds nothing left to encode.
  TaskGroup encoders_;
};

class PackedConn final : public StreamLayer {
 public:
  PackedConn(StreamPtr inner, TablePtr table, int padding_min, int padding_max);

  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status WaitReadable() override;
  // Sends bits still held, with the marker; every Write ends with none held.
  Status Flush();

 private:
  void Pad(Bytes& out);
  void MaybePad(Bytes& out);
  void EmitGroup(Bytes& out, uint8_t group);
  void PushByte(Bytes& out, uint8_t byte);
  void FinishBits(Bytes& out);

  const TablePtr table_;
  std::vector<uint8_t> pad_pool_;
  PendingBytes pending_;
  uint64_t read_bits_ = 0;
  int read_count_ = 0;

  Mutex write_mutex_;
  SudokuRand rand_;
  uint64_t threshold_;
  uint64_t bits_ = 0;
  int bit_count_ = 0;
};

// Runs before the write side closes, such as the packed writer's Flush.
using Closer = std::function<Status()>;
// On Close, the closers and the writes under way have this long.
inline constexpr Duration kCloseFlushTimeout = std::chrono::seconds(1);

class SplitConn final : public StreamLayer {
 public:
  SplitConn(StreamPtr raw, StreamPtr reader, StreamPtr writer, std::vector<Closer> closers);

  Result<size_t> Read(MutableBytes buffer) override { return reader_->Read(buffer); }
  Status Write(ByteView bytes) override { return writer_->Write(bytes); }
  Status WaitReadable() override { return reader_->WaitReadable(); }
  Status CloseWrite() override;
  void Close() override;
  // Without what the closers would still write: the stream broke.
  void Abort() override { inner_->Abort(); }
  StreamBase* Upstream() override { return reader_.get(); }

  // Only while nobody writes: the handshake switches the downlink's table this way.
  void ReplaceWriter(StreamPtr writer, std::vector<Closer> closers);

 private:
  Status RunClosers();

  StreamPtr reader_;
  StreamPtr writer_;
  std::vector<Closer> closers_;
};

// The server's downlink over `raw`: pure or packed, with what must run before it closes.
struct DownlinkWriter {
  StreamPtr writer;
  std::vector<Closer> closers;
};
DownlinkWriter NewServerDownlinkWriter(StreamPtr raw, TablePtr table, int padding_min,
                                       int padding_max, bool pure);

}  // namespace kestrune::sudoku
