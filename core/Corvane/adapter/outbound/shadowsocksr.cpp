#include "core/Corvane/adapter/outbound/shadowsocksr.h"

#include "core/Corvane/common/net/wrappers.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/Corvane/transport/ssr/obfs.h"
#include "core/Corvane/transport/ssr/protocol.h"
#include "core/runtime/stream_layer.h"

namespace kestrune::outbound {
namespace {

// Each datagram under the cipher.
class CipherPacketConn final : public LayerOver<PacketStream, PacketStream> {
 public:
  CipherPacketConn(PacketStreamPtr socket, shadowsocks::CipherPtr cipher)
      : LayerOver(std::move(socket)), cipher_(std::move(cipher)) {}

  Result<Packet> ReadPacket() override {
    // A datagram that does not unpack is dropped and the next one read, so stray or damaged
    // traffic cannot end the association. Only a failure of the socket beneath leaves the loop.
    while (true) {
      Packet packet = TRY(inner_->ReadPacket());
      Result<Buffer> plain = cipher_->Unpack(std::move(packet.data));
      if (plain) return Packet{std::move(*plain), packet.addr};
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const Buffer datagram = TRY(cipher_->Pack({payload}));
    return inner_->WriteTo(datagram, to);
  }

 private:
  const shadowsocks::CipherPtr cipher_;
};

// Each datagram led by the SOCKS address of its destination, or of its source on the way back,
// and all of them to the server.
class SsrPacketConn final : public LayerOver<PacketStream, PacketStream> {
 public:
  SsrPacketConn(PacketStreamPtr inner, AddrPort server)
      : LayerOver(std::move(inner)), server_(server) {}

  // A datagram that a stream cipher turned into no address, or one from a name, where replies come
  // from addresses, is dropped as the cipher beneath drops its own. So is one from elsewhere than
  // the server, which under most protocols nothing beneath would tell from a reply.
  Result<Packet> ReadPacket() override {
    while (true) {
      Packet packet = TRY(inner_->ReadPacket());
      if (FromElsewhere(packet.addr, server_)) continue;
      ByteReader reader(packet.data);
      // The reader works on a view of `packet.data`, so its position must be used before the
      // buffer is moved.
      Result<NetAddr> source = socks5::ReadAddr(reader);
      if (source && source->IsEndpoint()) {
        // Cuts off the address and keeps the payload: an IPv4 address takes 1 + 4 + 2 = 7 bytes,
        // so of a 107-byte datagram 100 remain and the front moves on by 7.
        packet.data.Advance(packet.data.size() - reader.remaining());
        return Packet{std::move(packet.data), std::move(*source)};
      }
      log::Debugln("[SSR] dropped a datagram from {}: {}", packet.addr,
                   source ? "a reply from a name" : source.error().text());
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    // A destination that has no SOCKS form fails here, before anything is sent.
    const socks5::Addr address = TRY(socks5::Addr::From(to));
    Buffer datagram;
    datagram.Append(address.bytes());
    datagram.Append(payload);
    // `to` travels only inside the datagram, while the packet itself goes to the server.
    return inner_->WriteTo(datagram, server_);
  }

 private:
  const NetAddr server_;
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(const ShadowSocksROption& option, shadowsocks::CipherPtr cipher, ssr::ObfsPtr obfs,
               ssr::ProtocolPtr protocol)
      : Base(AdapterType::kShadowsocksR, option),
        cipher_(std::move(cipher)),
        obfs_(std::move(obfs)),
        protocol_(std::move(protocol)) {}

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    Result<StreamPtr> conn = dialer()->DialContext(ctx, "tcp", server());
    if (!conn) return ConnectError(conn.error());
    Result<StreamPtr> stream = StreamConnContext(ctx, *conn, metadata.Destination());
    // This is the one place that closes the raw connection after a failed setup; StreamConnContext
    // just returns its failure.
    if (!stream) {
      (*conn)->Close();
      return Fail(stream.error());
    }
    return NewConn(std::move(*stream));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    const AddrPort remote = TRY(ResolveServerForUDP(ctx));
    PacketStreamPtr socket = TRY(dialer()->ListenPacket(ctx, "udp", "", remote));
    // Built from the inside out: a payload written gets its address first, then the protocol, then
    // the cipher, and a reply passes them in reverse.
    socket = protocol_->PacketConn(std::make_shared<CipherPacketConn>(std::move(socket), cipher_));
    // Takes the same resolved address the socket was opened for, since replies are compared with
    // it.
    return NewPacketConn(std::make_shared<SsrPacketConn>(std::move(socket), remote));
  }

 private:
  Result<StreamPtr> StreamConnContext(const Context& ctx, StreamPtr conn,
                                      const NetAddr& destination) const {
    // Done before any layer is built, so a destination that cannot be encoded costs no traffic.
    const socks5::Addr address = TRY(socks5::Addr::From(destination));
    // The protocol layer needs the IV that the cipher will write with, so the cipher layer has to
    // be made first and hand it out.
    auto [ciphered, iv] = cipher_->StreamConnWithWriteIv(obfs_->StreamConn(conn));
    StreamPtr stream = protocol_->StreamConn(std::move(ciphered), iv);
    // The address leads the plaintext, ahead of any payload, so the stream must not be given to
    // the caller before this write is done. The context bounds it.
    TRY(SetupContextForConn(ctx, *stream, [&] { return stream->Write(address.bytes()); }));
    return stream;
  }

  const shadowsocks::CipherPtr cipher_;
  const ssr::ObfsPtr obfs_;
  const ssr::ProtocolPtr protocol_;
};

}  // namespace

void ShadowSocksROption::Describe(FieldTable<ShadowSocksROption>& field) {
  field.Base<ServerOption>();
  field("password", &ShadowSocksROption::password, kRequired | kSecret);
  field("cipher", &ShadowSocksROption::cipher, kRequired);
  field("obfs", &ShadowSocksROption::obfs, kRequired);
  field("obfs-param", &ShadowSocksROption::obfs_param);
  field("protocol", &ShadowSocksROption::protocol, kRequired);
  field("protocol-param", &ShadowSocksROption::protocol_param, kSecret);
}

Result<BasePtr> NewShadowSocksR(const ShadowSocksROption& option) {
  // Only this spelling; other cases of it are refused by the cipher lookup.
  const std::string cipher_name = option.cipher == "none" ? "dummy" : option.cipher;
  const std::string address = JoinHostPort(option.server, option.port);
  shadowsocks::CipherPtr cipher =
      TRY(shadowsocks::PickCipher(cipher_name, {}, option.password),
          fmt::format("ssr {} cipher: {} initialize error", address, cipher_name));
  crypto::Secret key;
  size_t iv_size = 0;
  // The dummy cipher has no sizes to look up: it gets a 16-byte key, and the IV size stays 0.
  if (cipher_name == "dummy") {
    key = shadowsocks::Kdf(option.password, 16);
  } else if (const auto sizes = shadowsocks::LookupStreamCipher(cipher_name)) {
    key = shadowsocks::Kdf(option.password, sizes->key_size);
    iv_size = sizes->iv_size;
  } else {
    // Reached by a cipher that PickCipher accepted but that is not in the table of stream ciphers.
    return Fail("{} is not none or a supported stream cipher in ssr", cipher_name);
  }
  ssr::ObfsPtr obfs =
      TRY(ssr::PickObfs(option.obfs, {option.server, option.port, key, iv_size, option.obfs_param}),
          fmt::format("ssr {} initialize obfs error", address));
  ssr::ProtocolPtr protocol =
      TRY(ssr::PickProtocol(option.protocol, {key, obfs->Overhead(), option.protocol_param}),
          fmt::format("ssr {} initialize protocol error", address));
  return std::make_shared<ShadowSocksR>(option, std::move(cipher), std::move(obfs),
                                        std::move(protocol));
}

}  // namespace kestrune::outbound
