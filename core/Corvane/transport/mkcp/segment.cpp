#include "core/Corvane/transport/mkcp/segment.h"

#include <algorithm>

namespace kestrune::mkcp {
namespace {

constexpr size_t kDataHeader = 18;
constexpr size_t kAckHeader = 17;
constexpr size_t kCommandSize = 16;

size_t AckCount(const AckSegment& ack) { return std::min<size_t>(ack.numbers.size(), 255); }

}  // namespace

size_t ByteSize(const Segment& segment) {
  if (const auto* data = std::get_if<DataSegment>(&segment)) {
    return kDataHeader + data->payload.size();
  }
  if (const auto* ack = std::get_if<AckSegment>(&segment)) return kAckHeader + 4 * AckCount(*ack);
  return kCommandSize;
}

uint8_t CommandOf(const Segment& segment) {
  if (std::holds_alternative<DataSegment>(segment)) return kCommandData;
  if (std::holds_alternative<AckSegment>(segment)) return kCommandAck;
  return std::get<CommandSegment>(segment).command;
}

uint16_t ConversationOf(const Segment& segment) {
  return std::visit([](const auto& s) { return s.conv; }, segment);
}

void Serialize(const Segment& segment, MutableBytes out) {
  StoreBigEndian<uint16_t>(out, ConversationOf(segment));
  out[2] = CommandOf(segment);
  if (const auto* data = std::get_if<DataSegment>(&segment)) {
    out[3] = data->option;
    StoreBigEndian<uint32_t>(out.subspan(4), data->timestamp);
    StoreBigEndian<uint32_t>(out.subspan(8), data->number);
    StoreBigEndian<uint32_t>(out.subspan(12), data->sending_next);
    StoreBigEndian<uint16_t>(out.subspan(16), uint16_t(data->payload.size()));
    std::copy(data->payload.begin(), data->payload.end(), out.begin() + kDataHeader);
  } else if (const auto* ack = std::get_if<AckSegment>(&segment)) {
    out[3] = ack->option;
    StoreBigEndian<uint32_t>(out.subspan(4), ack->receiving_window);
    StoreBigEndian<uint32_t>(out.subspan(8), ack->receiving_next);
    StoreBigEndian<uint32_t>(out.subspan(12), ack->timestamp);
    const size_t count = AckCount(*ack);
    out[16] = uint8_t(count);
    for (size_t i = 0; i < count; ++i) {
      StoreBigEndian<uint32_t>(out.subspan(kAckHeader + 4 * i), ack->numbers[i]);
    }
  } else {
    const auto& command = std::get<CommandSegment>(segment);
    out[3] = command.option;
    StoreBigEndian<uint32_t>(out.subspan(4), command.sending_next);
    StoreBigEndian<uint32_t>(out.subspan(8), command.receiving_next);
    StoreBigEndian<uint32_t>(out.subspan(12), command.peer_rto);
  }
}

std::optional<Segment> ReadSegment(ByteView& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint16_t conv = LoadBigEndian<uint16_t>(bytes);
  const uint8_t command = bytes[2];
  const uint8_t option = bytes[3];
  if (command == kCommandData) {
    if (bytes.size() < kDataHeader) return std::nullopt;
    const size_t size = LoadBigEndian<uint16_t>(bytes.subspan(16));
    if (bytes.size() < kDataHeader + size) return std::nullopt;
    DataSegment data{.conv = conv,
                     .option = option,
                     .timestamp = LoadBigEndian<uint32_t>(bytes.subspan(4)),
                     .number = LoadBigEndian<uint32_t>(bytes.subspan(8)),
                     .sending_next = LoadBigEndian<uint32_t>(bytes.subspan(12))};
    const ByteView payload = bytes.subspan(kDataHeader, size);
    data.payload.assign(payload.begin(), payload.end());
    bytes = bytes.subspan(kDataHeader + size);
    return data;
  }
  if (command == kCommandAck) {
    if (bytes.size() < kAckHeader) return std::nullopt;
    const size_t count = bytes[16];
    if (bytes.size() < kAckHeader + 4 * count) return std::nullopt;
    AckSegment ack{.conv = conv,
                   .option = option,
                   .receiving_window = LoadBigEndian<uint32_t>(bytes.subspan(4)),
                   .receiving_next = LoadBigEndian<uint32_t>(bytes.subspan(8)),
                   .timestamp = LoadBigEndian<uint32_t>(bytes.subspan(12))};
    for (size_t i = 0; i < count; ++i) {
      ack.numbers.push_back(LoadBigEndian<uint32_t>(bytes.subspan(kAckHeader + 4 * i)));
    }
    bytes = bytes.subspan(kAckHeader + 4 * count);
    return ack;
  }
  if (bytes.size() < kCommandSize) return std::nullopt;
  CommandSegment segment{.conv = conv,
                         .command = command,
                         .option = option,
                         .sending_next = LoadBigEndian<uint32_t>(bytes.subspan(4)),
                         .receiving_next = LoadBigEndian<uint32_t>(bytes.subspan(8)),
                         .peer_rto = LoadBigEndian<uint32_t>(bytes.subspan(12))};
  bytes = bytes.subspan(kCommandSize);
  return segment;
}

}  // namespace kestrune::mkcp
