#include "core/Corvane/transport/hysteria/core/protocol.h"

namespace kestrune::hysteria {

Result<Bytes> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, ByteView auth) {
  if (auth.size() > 65535) return Fail("hysteria: authentication of {} bytes", auth.size());
  ByteWriter writer;
  writer.U8(kProtocolVersion).U64(send_bps).U64(recv_bps).Prefixed(2, auth);
  return writer.Take();
}

Result<ServerHello> ReadServerHello(Stream& stream) {
  const std::array<uint8_t, 19> fixed = TRY(ReadArray<19>(stream));
  ByteReader reader(fixed);
  ServerHello hello;
  hello.ok = TRY(reader.U8()) == 1;
  hello.send_bps = TRY(reader.U64());
  hello.recv_bps = TRY(reader.U64());
  const uint16_t length = TRY(reader.U16());
  hello.message = std::string(AsText(TRY(ReadBytes(stream, length))));
  return hello;
}

Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port) {
  if (host.size() > 65535) return Fail("hysteria: host of {} bytes", host.size());
  ByteWriter writer;
  writer.U8(udp ? 1 : 0).Prefixed(2, AsBytes(host)).U16(port);
  return writer.Take();
}

Result<ServerResponse> ReadServerResponse(Stream& stream) {
  const std::array<uint8_t, 7> fixed = TRY(ReadArray<7>(stream));
  ByteReader reader(fixed);
  ServerResponse response;
  response.ok = TRY(reader.U8()) == 1;
  response.udp_session_id = TRY(reader.U32());
  const uint16_t length = TRY(reader.U16());
  response.message = std::string(AsText(TRY(ReadBytes(stream, length))));
  return response;
}

Bytes EncodeServerHello(const ServerHello& hello) {
  ByteWriter writer;
  const std::string_view message = std::string_view(hello.message).substr(0, 65535);
  writer.U8(hello.ok ? 1 : 0).U64(hello.send_bps).U64(hello.recv_bps).Prefixed(2, AsBytes(message));
  return writer.Take();
}

Bytes EncodeServerResponse(const ServerResponse& response) {
  ByteWriter writer;
  const std::string_view message = std::string_view(response.message).substr(0, 65535);
  writer.U8(response.ok ? 1 : 0).U32(response.udp_session_id).Prefixed(2, AsBytes(message));
  return writer.Take();
}

Bytes UdpMessage::Pack() const {
  ByteWriter writer;
  writer.U32(session_id).Prefixed(2, AsBytes(host)).U16(port).U16(msg_id).U8(frag_id);
  writer.U8(frag_count).Prefixed(2, data);
  return writer.Take();
}

Result<UdpMessage> UdpMessage::Unpack(ByteView datagram) {
  ByteReader reader(datagram);
  UdpMessage message;
  message.session_id = TRY(reader.U32());
  message.host = std::string(AsText(TRY(reader.Prefixed(2))));
  message.port = TRY(reader.U16());
  message.msg_id = TRY(reader.U16());
  message.frag_id = TRY(reader.U8());
  message.frag_count = TRY(reader.U8());
  const uint16_t length = TRY(reader.U16());
  if (length != reader.remaining()) return Fail("invalid data length");
  message.data = reader.rest();
  return message;
}

Result<std::vector<UdpMessage>> FragUdpMessage(size_t max_size, const UdpMessage& message,
                                               uint16_t msg_id) {
  if (message.host.size() > 65535 || message.data.size() > 65535) {
    return Fail("hysteria: message too large");
  }
  if (message.Size() <= max_size) return std::vector<UdpMessage>{message};
  if (max_size <= message.HeaderSize()) return Fail("hysteria: no room for a fragment's data");
  const size_t share = max_size - message.HeaderSize();
  const size_t count = (message.data.size() + share - 1) / share;
  if (count > 255) return Fail("hysteria: a message of {} fragments", count);
  std::vector<UdpMessage> fragments;
  for (size_t i = 0; i < count; ++i) {
    UdpMessage fragment = message;
    fragment.msg_id = msg_id;
    fragment.frag_id = static_cast<uint8_t>(i);
    fragment.frag_count = static_cast<uint8_t>(count);
    fragment.data =
        message.data.subspan(i * share, std::min(share, message.data.size() - i * share));
    fragments.push_back(std::move(fragment));
  }
  return fragments;
}

std::optional<Defragger::Whole> Defragger::Feed(const UdpMessage& message) {
  if (message.frag_count <= 1) return Whole{message, {}};
  if (message.frag_id >= message.frag_count) return std::nullopt;
  if (message.session_id != session_id_ || message.msg_id != msg_id_ ||
      message.frag_count != frags_.size()) {
    session_id_ = message.session_id;
    msg_id_ = message.msg_id;
    frags_.assign(message.frag_count, std::nullopt);
    count_ = 0;
  }
  std::optional<Bytes>& slot = frags_[message.frag_id];
  if (slot) return std::nullopt;
  slot = Bytes(message.data.begin(), message.data.end());
  if (++count_ < frags_.size()) return std::nullopt;
  Whole whole{message, {}};
  for (const std::optional<Bytes>& part : frags_) {
    whole.joined.insert(whole.joined.end(), part->begin(), part->end());
  }
  frags_.clear();
  whole.message.frag_id = 0;
  whole.message.frag_count = 1;
  whole.message.data = whole.joined;
  return whole;
}

}  // namespace kestrune::hysteria
