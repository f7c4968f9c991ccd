#include "core/Corvane/transport/hysteria2/protocol.h"

#include <atomic>
#include <charconv>

#include "core/wire/quic/errors.h"
#include "core/wire/quic/varint.h"
#include "platform/random.h"

namespace kestrune::hysteria2 {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kUdpFixedHeader = 8;
// How long a packet may wait for its next fragment.
constexpr Duration kPacketAge = std::chrono::seconds(10);
// What each place for a fragment costs besides its data, so that packets of many small fragments
// also reach the budget.
constexpr int64_t kFragmentCost = 64;

// The id of a packet to be sent in fragments, never 0. A receiver joins fragments by their packet's
// id alone, so one that lost a fragment would fill its place with the next packet's if both had the
// same id: ids go one after another from a random start, and come again only after 65,535 packets.
uint16_t NextPacketId() {
  static std::atomic<uint16_t> next{static_cast<uint16_t>(platform::RandomBetween(1, 65535))};
  uint16_t id = next.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void PutVarint(Bytes& out, uint64_t value) {
  const size_t at = out.size();
  out.resize(at + quic::VarintSize(value));
  quic::PutVarint(MutableBytes(out).subspan(at), value);
}

void PutText(Bytes& out, std::string_view text) {
  PutVarint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

Result<std::string> ReadText(BufferedConn& conn, size_t low, size_t high, std::string_view what) {
  const uint64_t length = TRY(ReadVarint(conn));
  if (length < low || length > high) return Fail("hysteria2: bad {} length {}", what, length);
  const MutableBytes bytes = TRY(conn.Peek(static_cast<size_t>(length)));
  std::string text(AsText(bytes));
  conn.Discard(bytes.size());
  return text;
}

}  // namespace

std::string Padding(size_t low, size_t high) {
  const size_t length = low + platform::RandomBelow(high - low);
  std::string padding(length, 'a');
  for (char& c : padding) c = kAlphabet[platform::RandomBelow(kAlphabet.size())];
  return padding;
}

Result<uint64_t> ReadVarint(BufferedConn& conn) {
  const MutableBytes first = TRY(conn.Peek(1));
  const size_t length = size_t{1} << (first[0] >> 6);
  const MutableBytes bytes = TRY(conn.Peek(length));
  ByteReader reader(bytes);
  const uint64_t value = TRY(quic::ReadVarint(reader));
  conn.Discard(length);
  return value;
}

Bytes EncodeTcpRequest(std::string_view address) {
  Bytes out;
  PutVarint(out, kTcpRequestType);
  PutText(out, address);
  PutText(out, Padding(64, 512));
  return out;
}

Result<std::string> ReadTcpRequest(BufferedConn& conn) {
  std::string address = TRY(ReadText(conn, 1, kMaxAddressLength, "address"));
  TRY(ReadText(conn, 0, kMaxPaddingLength, "padding"));
  return address;
}

Bytes EncodeTcpResponse(const TcpResponse& response) {
  Bytes out{static_cast<uint8_t>(response.ok ? 0 : 1)};
  PutText(out, std::string_view(response.message).substr(0, kMaxMessageLength));
  PutText(out, Padding(128, 1024));
  return out;
}

Result<TcpResponse> ReadTcpResponse(BufferedConn& conn) {
  const MutableBytes status = TRY(conn.Peek(1));
  TcpResponse response{.ok = status[0] == 0};
  conn.Discard(1);
  response.message = TRY(ReadText(conn, 0, kMaxMessageLength, "message"));
  TRY(ReadText(conn, 0, kMaxPaddingLength, "padding"));
  return response;
}

size_t UdpMessage::HeaderSize() const {
  return kUdpFixedHeader + quic::VarintSize(address.size()) + address.size();
}

Bytes UdpMessage::Encode() const {
  ByteWriter writer;
  writer.U32(session_id).U16(packet_id).U8(fragment_id).U8(fragment_count);
  Bytes out = writer.Take();
  PutText(out, address);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<UdpMessage> UdpMessage::Parse(ByteView datagram) {
  ByteReader reader(datagram);
  UdpMessage message;
  message.session_id = TRY(reader.U32());
  message.packet_id = TRY(reader.U16());
  message.fragment_id = TRY(reader.U8());
  message.fragment_count = TRY(reader.U8());
  const uint64_t length = TRY(quic::ReadVarint(reader));
  if (length < 1 || length > kMaxAddressLength) return Fail("hysteria2: bad address length");
  message.address = std::string(AsText(TRY(reader.Take(static_cast<size_t>(length)))));
  if (reader.empty()) return Fail("hysteria2: message without payload");
  message.payload = reader.rest();
  return message;
}

Result<std::vector<Bytes>> Fragment(const UdpMessage& message, size_t max_size) {
  const size_t header = message.HeaderSize();
  if (header + message.payload.size() <= max_size) return std::vector<Bytes>{message.Encode()};
  // What no fragments can carry is a message too long, which loses that datagram alone.
  if (max_size <= header) {
    return Fail(Error(kErrMessageTooLong, "hysteria2: no room for a fragment's payload"));
  }
  const size_t share = max_size - header;
  const size_t count = (message.payload.size() + share - 1) / share;
  if (count > 255) {
    return Fail(
        Error(kErrMessageTooLong, fmt::format("hysteria2: a packet of {} fragments", count)));
  }
  UdpMessage fragment = message;
  fragment.packet_id = NextPacketId();
  fragment.fragment_count = static_cast<uint8_t>(count);
  std::vector<Bytes> fragments;
  for (size_t i = 0; i < count; ++i) {
    fragment.fragment_id = static_cast<uint8_t>(i);
    fragment.payload =
        message.payload.subspan(i * share, std::min(share, message.payload.size() - i * share));
    fragments.push_back(fragment.Encode());
  }
  return fragments;
}

Status SendUdpMessage(quic::Connection& connection, const UdpMessage& message, size_t mtu) {
  if (message.payload.size() > kMaxUdpPayload) return {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const size_t limit = std::min(connection.MaxDatagramPayload(), mtu);
    const std::vector<Bytes> datagrams = TRY(Fragment(message, limit));
    Status sent;
    for (const Bytes& datagram : datagrams) {
      sent = connection.SendDatagram(datagram);
      if (!sent) break;
    }
    // The path may have shrunk between the look and the send.
    if (sent || !sent.error().Is(quic::kErrDatagramTooLarge)) return sent;
  }
  // Lost, as on a path that changes under a packet.
  return {};
}

std::optional<Defragger::Whole> Defragger::Feed(const UdpMessage& message, TimePoint now) {
  if (message.fragment_count <= 1) return Whole{message.address, {}};
  if (message.fragment_id >= message.fragment_count) return std::nullopt;
  (void)Expire(now);
  if (message.packet_id != packet_id_ || message.fragment_count != fragments_.size()) {
    Abandon();
    packet_id_ = message.packet_id;
    if (!Reserve(message.fragment_count * kFragmentCost)) return std::nullopt;
    fragments_.resize(message.fragment_count);
    touched_ = now;
  }
  std::optional<Bytes>& slot = fragments_[message.fragment_id];
  if (slot) return std::nullopt;
  // A joined packet never exceeds what a UDP datagram holds.
  if (held_ + message.payload.size() > kMaxUdpPayload) {
    Abandon();
    return std::nullopt;
  }
  if (!Reserve(static_cast<int64_t>(message.payload.size()))) return std::nullopt;
  slot = Bytes(message.payload.begin(), message.payload.end());
  held_ += slot->size();
  touched_ = now;
  if (++filled_ < fragments_.size()) return std::nullopt;
  Whole whole{message.address, {}};
  whole.payload.reserve(held_);
  for (const std::optional<Bytes>& part : fragments_) {
    whole.payload.insert(whole.payload.end(), part->begin(), part->end());
  }
  Abandon();
  return whole;
}

bool Defragger::Expire(TimePoint now) {
  if (!fragments_.empty() && now - touched_ > kPacketAge) Abandon();
  return fragments_.empty();
}

bool Defragger::Reserve(int64_t bytes) {
  if (budget_ && !budget_->Reserve(bytes)) return false;
  reserved_ += bytes;
  return true;
}

void Defragger::Abandon() {
  if (budget_) budget_->Release(reserved_);
  reserved_ = 0;
  // The places go too, which a packet of many fragments makes many of.
  fragments_ = {};
  filled_ = 0;
  held_ = 0;
}

uint64_t ClientSendRate(std::string_view server_rx, uint64_t client_tx) {
  if (server_rx == "auto") return 0;
  uint64_t rx = 0;
  const auto [end, error] =
      std::from_chars(server_rx.data(), server_rx.data() + server_rx.size(), rx);
  if (error != std::errc() || end != server_rx.data() + server_rx.size()) rx = 0;
  return rx == 0 || rx > client_tx ? client_tx : rx;
}

uint64_t ServerSendRate(uint64_t client_rx, uint64_t server_tx) {
  return server_tx > 0 && client_rx > server_tx ? server_tx : client_rx;
}

bool ParseBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
         text == "True";
}

}  // namespace kestrune::hysteria2
