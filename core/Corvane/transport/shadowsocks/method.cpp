/*
 * Chooses a protocol by method name and implements the classic one, in which an address precedes
 * the payload under one cipher. Names that start with "2022-" go to the newer edition, the others
 * to PickCipherExactly. ClassicMethod covers both roles: a client's address is sent as a preamble,
 * and a server reads it back off the stream or datagram. ClientPacketConn works with the codec of
 * either edition and turns a plain socket into a packet stream through one server.
 */
#include "core/Corvane/transport/shadowsocks/method.h"

#include "core/Corvane/common/net/wrappers.h"
#include "core/Corvane/transport/shadowsocks/edition_2022.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/framing/preamble.h"

namespace kestrune::shadowsocks {
namespace {

// Methods that servers may offer and whose ciphers we lack.
constexpr std::string_view kUnavailable[] = {"aez-384", "deoxys-ii-256-128"};

// Both directions are an address and the payload, under the cipher.
class ClassicCodec final : public PacketCodec {
 public:
  explicit ClassicCodec(CipherPtr cipher) : cipher_(std::move(cipher)) {}

  Result<Buffer> Seal(ByteView payload, const NetAddr& address) override {
    ByteWriter header;
    TRY(socks5::WriteAddr(header, address));
    return cipher_->Pack({header.view(), payload});
  }

  Result<Packet> Open(Buffer datagram) override {
    Buffer plain = TRY(cipher_->Unpack(std::move(datagram)));
    ByteReader reader(plain);
    NetAddr address = TRY(socks5::ReadAddr(reader));
    // Drops the address that the reader consumed. If 40 bytes were opened and 33 remain after a
    // 7-byte IPv4 address, the payload starts at byte 7.
    plain.Advance(plain.size() - reader.remaining());
    return Packet{std::move(plain), std::move(address)};
  }

  bool Authenticates() const override { return cipher_->Authenticates(); }

 private:
  const CipherPtr cipher_;
};

class ClassicMethod final : public Method {
 public:
  // cipher_ is copied before codec_ takes the argument by move. Members are initialized in the
  // order of their declaration, so cipher_ must stay above codec_.
  explicit ClassicMethod(CipherPtr cipher)
      : cipher_(cipher), codec_(std::make_shared<ClassicCodec>(std::move(cipher))) {}

  Result<StreamPtr> DialConn(StreamPtr conn, const NetAddr& destination) override {
    ByteWriter request;
    TRY(socks5::WriteAddr(request, destination));
    // The preamble lies over the cipher's stream, so the address is encrypted like the payload
    // behind it.
    return WithPreamble(cipher_->StreamConn(std::move(conn)),
                        {.make = FixedPreamble(request.Take()), .is_request = true});
  }

  Result<std::unique_ptr<PacketCodec>> NewPacketCodec() override {
    return std::make_unique<ClassicCodec>(cipher_);
  }

  Result<Request> AcceptConn(StreamPtr conn) override {
    StreamPtr stream = cipher_->StreamConn(std::move(conn));
    NetAddr destination = TRY(socks5::ReadAddr(*stream));
    return Request{std::move(stream), std::move(destination)};
  }

  Result<PacketRequest> AcceptPacket(Buffer datagram) override {
    Packet packet = TRY(codec_->Open(std::move(datagram)));
    // The codec keeps no state of a flow, so the same instance can seal the replies to all
    // clients.
    return PacketRequest{std::move(packet.data), std::move(packet.addr), {}, codec_};
  }

 private:
  const CipherPtr cipher_;
  const std::shared_ptr<ClassicCodec> codec_;
};

class ClientPacketConn final : public LayerOver<PacketStream, PacketStream> {
 public:
  ClientPacketConn(PacketStreamPtr socket, AddrPort server, std::unique_ptr<PacketCodec> codec)
      : LayerOver(std::move(socket)), server_(server), codec_(std::move(codec)) {}

  Result<Packet> ReadPacket() override {
    // Ends when a datagram opens or the socket fails. One that does not open is skipped, so a
    // stray datagram does not end the flow.
    while (true) {
      Packet datagram = TRY(inner_->ReadPacket());
      // Where any datagram opens, one from another address may be anyone's.
      if (!codec_->Authenticates() && FromElsewhere(datagram.addr, server_)) continue;
      if (Result<Packet> packet = codec_->Open(std::move(datagram.data))) return packet;
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const Buffer datagram = TRY(codec_->Seal(payload, to));
    // `to` travels inside the sealed datagram, while the socket sends to the server whatever the
    // destination.
    return inner_->WriteTo(datagram, server_);
  }

 private:
  const NetAddr server_;
  const std::unique_ptr<PacketCodec> codec_;
};

}  // namespace

Result<PacketStreamPtr> Method::DialPacketConn(PacketStreamPtr socket, const AddrPort& server) {
  // A new codec for each call gives every flow its own session under the 2022 edition.
  std::unique_ptr<PacketCodec> codec = TRY(NewPacketCodec());
  return std::make_shared<ClientPacketConn>(std::move(socket), server, std::move(codec));
}

Result<MethodPtr> NewMethod(std::string_view name, std::string_view password) {
  // Known names without a cipher get a message of their own, apart from the error for unknown
  // names.
  if (std::count(std::begin(kUnavailable), std::end(kUnavailable), name) > 0) {
    return Fail("method {} is not supported", name);
  }
  // An unknown name with this prefix fails there and is not tried as a classic cipher.
  if (name.starts_with("2022-")) return NewMethod2022(name, password);
  CipherPtr cipher = TRY(PickCipherExactly(name, password));
  return NewMethod(std::move(cipher));
}

MethodPtr NewMethod(CipherPtr cipher) { return std::make_shared<ClassicMethod>(std::move(cipher)); }

}  // namespace kestrune::shadowsocks
