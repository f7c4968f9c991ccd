#include "core/Corvane/transport/trojan/trojan.h"

#include "base/encoding.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/framing/packets_over_stream.h"

namespace kestrune::trojan {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kMaxPacketSize = 8192;

class PacketConn final : public PacketsOverStream {
 public:
  explicit PacketConn(StreamPtr conn) : PacketsOverStream(std::move(conn)) {}

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    do {
      const size_t size = std::min(payload.size(), kMaxPacketSize);
      TRY(PacketsOverStream::WriteTo(payload.first(size), to));
      payload = payload.subspan(size);
    } while (!payload.empty());
    return {};
  }

 private:
  Result<std::optional<Packet>> Parse(ByteReader& reader) override {
    NetAddr peer = TRY(socks5::ReadAddr(reader));
    if (!peer.IsEndpoint()) return Fail("parse addr error");
    const size_t size = TRY(reader.U16());
    if (size > kMaxPacketSize) return Fail("packet invalid");
    TRY(reader.Skip(kLineEnd.size()));
    const ByteView payload = TRY(reader.Take(size));
    return Packet{Buffer::CopyOf(payload), std::move(peer)};
  }

  Status WriteHeader(ByteWriter& header, uint16_t size, const NetAddr& to) override {
    TRY(socks5::WriteAddr(header, to));
    header.U16(size).Put(kLineEnd);
    return {};
  }
};

}  // namespace

UserKey Key(std::string_view password) {
  UserKey key;
  CopyBytes(key, AsBytes(HexEncode(crypto::Sha224(AsBytes(password)))));
  return key;
}

Status WriteHeader(Stream& conn, const UserKey& key, const Request& request) {
  ByteWriter header;
  header.Put(key).Put(kLineEnd).U8(uint8_t(request.command));
  TRY(socks5::WriteAddr(header, request.destination));
  return conn.Write(header.Put(kLineEnd).view());
}

Result<Request> ReadRequest(Stream& conn) {
  TRY(ReadArray<kLineEnd.size()>(conn));
  Request request = TRY(ReadMuxRequest(conn));
  TRY(ReadArray<kLineEnd.size()>(conn));
  return request;
}

Result<Request> ReadMuxRequest(Stream& stream) {
  const auto command = Command(TRY(ReadU8(stream)));
  if (command != Command::kTcp && command != Command::kUdp && command != Command::kMux) {
    return Fail("unknown command: {}", uint8_t(command));
  }
  NetAddr destination = TRY(socks5::ReadAddr(stream));
  return Request{command, std::move(destination)};
}

PacketStreamPtr NewPacketConn(StreamPtr conn) {
  return std::make_shared<PacketConn>(std::move(conn));
}

}  // namespace kestrune::trojan
