#include "core/Corvane/adapter/outbound/socks5.h"

#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/socks5/handshake.h"
#include "core/runtime/task.h"

namespace kestrune::outbound {
namespace {

class SocksPacketConn final : public PacketStreamWrapper {
 public:
  SocksPacketConn(PacketStreamPtr socket, const AddrPort& relay, StreamPtr control)
      : PacketStreamWrapper(std::move(socket)), relay_(relay), control_(std::move(control)) {}
  // Ends the task that watches the control connection, without a wait.
  ~SocksPacketConn() override { control_->SetReadDeadline(kExpired); }

  // A datagram that is no reply from the relay, or one that can't be read, is dropped as the
  // network might have dropped it: a stray datagram or a fragment ends no flow of the association.
  Result<Packet> ReadPacket() override {
    while (true) {
      Packet packet = TRY(inner_->ReadPacket());
      if (packet.addr.endpoint().Unmap() != relay_) continue;
      Result<NetAddr> source = socks5::DecodeUDPPacket(packet.data);
      if (source && source->IsEndpoint()) {
        packet.addr = std::move(*source);
        return packet;
      }
      log::Debugln("[SOCKS5] dropped a datagram from the relay {}: {}", relay_,
                   source ? "a reply from a name" : source.error().text());
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const Buffer datagram = TRY(socks5::EncodeUDPPacket(to, payload));
    return inner_->WriteTo(datagram, relay_);
  }

  void Close() override {
    control_->Close();
    inner_->Close();
  }

 private:
  const AddrPort relay_;
  const StreamPtr control_;
};

class Socks5 final : public ClassicProxy {
 public:
  Socks5(const Socks5Option& option, std::optional<tls::ClientConfig> tls)
      : ClassicProxy(AdapterType::kSocks5, option, std::move(tls)),
        login_{option.username, option.password} {}

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    StreamPtr conn = TRY(ConnectToServer(ctx));
    TRY(Ask(ctx, *conn, socks5::Command::kConnect, metadata.Destination()));
    return NewConn(std::move(conn));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    const StreamPtr control = TRY(ConnectToServer(ctx));
    const AddrPort anywhere{IpAddr::AnyV4(), 0};
    const NetAddr bound =
        TRY(Ask(ctx, *control, socks5::Command::kUdpAssociate, anywhere), "client hanshake error");
    if (!bound.IsEndpoint()) return Fail("invalid UDP bind address");
    AddrPort relay = bound.endpoint().Unmap();
    if (relay.addr.IsUnspecified()) {
      relay.addr = TRY(ResolveIPWithResolver(ctx, server().Host(), DNSPrefer::kIPv4Prefer,
                                             resolver::ProxyServerHostResolver()));
    }

    const PacketStreamPtr socket = TRY(dialer()->ListenPacket(ctx, "udp", "", relay));
    const bool watching = Spawn([control, socket] {
      for (std::array<uint8_t, 64> ignored; control->Read(ignored);) continue;
      control->Close();
      socket->Close();
    });
    if (!watching) return Fail(kErrOutOfMemory);
    return NewPacketConn(std::make_shared<SocksPacketConn>(socket, relay, control));
  }

 private:
  Result<NetAddr> Ask(const Context& ctx, Stream& conn, socks5::Command command,
                      const NetAddr& target) const {
    return SetupContextForConn(ctx, conn, [&] {
      return socks5::ClientHandshake(conn, target, command,
                                     login_.user.empty() ? nullptr : &login_);
    });
  }

  const auth::AuthUser login_;
};

}  // namespace

Result<BasePtr> NewSocks5(const Socks5Option& option) {
  auto tls = TRY(TLSConfigOf(option, option.sni.empty() ? option.server : option.sni));
  return std::make_shared<Socks5>(option, std::move(tls));
}

}  // namespace kestrune::outbound
