// The three kinds of mKCP segment and their big-endian encodings.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace kestrune::mkcp {

enum Command : uint8_t {
  kCommandAck = 0,
  kCommandData = 1,
  kCommandTerminate = 2,
  kCommandPing = 3
};
// The sender has closed its side.
inline constexpr uint8_t kOptionClose = 1;

struct DataSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t timestamp = 0;
  uint32_t number = 0;
  uint32_t sending_next = 0;
  Bytes payload;
  // The sender's retransmission bookkeeping, never encoded.
  uint32_t timeout = 0;
  uint32_t transmit = 0;
};

struct AckSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t receiving_window = 0;
  uint32_t receiving_next = 0;
  uint32_t timestamp = 0;
  std::vector<uint32_t> numbers;  // at most 255 are encoded
};

// Ping, terminate, or a command of no meaning of its own.
struct CommandSegment {
  uint16_t conv = 0;
  uint8_t command = kCommandPing;
  uint8_t option = 0;
  uint32_t sending_next = 0;
  uint32_t receiving_next = 0;
  uint32_t peer_rto = 0;
};

using Segment = std::variant<DataSegment, AckSegment, CommandSegment>;

// How far `later` lies past `earlier`, negative when it lies before: sequence numbers and the
// clock's timestamps wrap, and of two that lie less than half their range apart, the one reached by
// counting up from the other is the later.
inline constexpr int32_t Diff(uint32_t later, uint32_t earlier) { return int32_t(later - earlier); }

size_t ByteSize(const Segment& segment);
uint8_t CommandOf(const Segment& segment);
uint16_t ConversationOf(const Segment& segment);
// Into exactly ByteSize bytes.
void Serialize(const Segment& segment, MutableBytes out);
// One segment from the front of `bytes`, which then holds the rest; none when too short.
std::optional<Segment> ReadSegment(ByteView& bytes);

}  // namespace kestrune::mkcp
