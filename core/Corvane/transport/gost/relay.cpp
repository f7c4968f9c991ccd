#include "core/Corvane/transport/gost/relay.h"

#include "core/Corvane/transport/carrier/tls.h"
#include "core/Corvane/transport/gost/mux_conn.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/sync.h"

namespace kestrune::gost {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kConnectUdp = 0x81;
constexpr uint8_t kFeatureUserAuth = 1;
constexpr uint8_t kFeatureAddr = 2;
constexpr uint8_t kFeatureNetwork = 4;
constexpr uint16_t kNetworkTcp = 0;
constexpr uint16_t kNetworkUdp = 1;
constexpr size_t kMaxField = 65535;

std::string_view StatusText(uint8_t status) {
  constexpr std::string_view kTexts[] = {"success",
                                         "bad request",
                                         "unauthorized",
                                         "forbidden",
                                         "timeout",
                                         "service unavailable",
                                         "host unreachable",
                                         "network unreachable",
                                         "internal server error"};
  return status < std::size(kTexts) ? kTexts[status] : "unknown";
}

Result<Bytes> EncodeFeature(uint8_t type, ByteView payload) {
  if (payload.size() > kMaxField) return Fail("gost relay feature payload too large");
  ByteWriter out;
  out.U8(type).Prefixed(2, payload);
  return out.Take();
}

// Each datagram of the association is its length and its payload on the relay connection.
class RelayPacketConn final : public LayerOver<PacketStream, BufferedConn> {
 public:
  RelayPacketConn(StreamPtr conn, AddrPort target)
      : LayerOver(std::make_shared<BufferedConn>(std::move(conn))), target_(target) {}

  Result<Packet> ReadPacket() override {
    const size_t size = LoadBigEndian<uint16_t>(TRY(inner_->Peek(2)));
    const ByteView datagram = TRY(inner_->Peek(2 + size)).subspan(2);
    Packet packet{Buffer::CopyOf(datagram), target_};
    inner_->Discard(2 + size);
    return packet;
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (payload.size() > kMaxField)
      return Fail("gost relay udp packet too large: {}", payload.size());
    if (!IsTarget(to)) {
      return Fail("gost relay udp association is bound to {}, got {}", target_.ToString(),
                  to.ToString());
    }
    std::array<uint8_t, 2> length;
    StoreBigEndian<uint16_t>(length, payload.size());
    const std::lock_guard lock(write_mutex_);
    return WriteParts(*inner_, {length, payload});
  }

 private:
  bool IsTarget(const NetAddr& to) const {
    if (!to.IsValid()) return true;
    if (to.IsEndpoint()) return to.endpoint().Unmap() == target_.Unmap();
    return to.ToString() == target_.ToString();
  }

  const AddrPort target_;
  Mutex write_mutex_;  // keeps each datagram's length with its payload
};

class RelayDialer final : public Dialer {
 public:
  RelayDialer(DialerPtr base, RelayOption option)
      : base_(std::move(base)), option_(std::move(option)) {}

  Result<StreamPtr> DialContext(const Context& ctx, std::string_view network,
                                const NetAddr& address) override {
    if (!network.starts_with("tcp")) {
      return Fail("gost relay only supports tcp dial, got {}", network);
    }
    const std::string target = address.ToString();
    return Relay(ctx, target, kConnect, kNetworkTcp);
  }

  Result<PacketStreamPtr> ListenPacket(const Context& ctx, std::string_view network,
                                       std::string_view, const AddrPort& remote) override {
    if (!network.starts_with("udp")) {
      return Fail("gost relay only supports udp packet dial, got {}", network);
    }
    if (!remote.IsValid()) return Fail("gost relay udp target address is required");
    StreamPtr conn = TRY(Relay(ctx, remote.ToString(), kConnectUdp, kNetworkUdp));
    return std::make_shared<RelayPacketConn>(std::move(conn), remote);
  }

 private:
  Result<StreamPtr> Relay(const Context& ctx, const std::string& target, uint8_t command,
                          uint16_t network) const {
    const Bytes request = TRY(EncodeRelayRequest(command, option_.forward ? "" : target, network,
                                                 option_.username, option_.password));
    StreamPtr conn = TRY(DialRelayServer(ctx, target));
    const Status handshake = SetupContextForConn(ctx, *conn, [&]() -> Status {
      TRY(conn->Write(request));
      return ReadRelayResponse(*conn);
    });
    if (!handshake) {
      conn->Close();
      return Fail(handshake.error());
    }
    return conn;
  }

  Result<StreamPtr> DialRelayServer(const Context& ctx, const std::string& target) const {
    NetAddr relay;
    if (!option_.server.empty() || option_.port != 0) {
      if (option_.server.empty() || option_.port == 0) {
        return Fail("gost relay server and port are required");
      }
      relay = NetAddr::FromHost(option_.server, option_.port);
    } else if (option_.forward) {
      relay = NetAddr::Parse(target).value_or(NetAddr());
    }
    if (!relay.IsValid()) return Fail("gost relay server and port are required");

    StreamPtr conn = TRY(base_->DialContext(ctx, "tcp", relay));
    if (option_.tls) {
      Result<StreamPtr> secured = carrier::StreamTLSConn(ctx, conn, TLSConfig(relay));
      if (!secured) {
        conn->Close();
        return Fail(secured.error());
      }
      conn = std::move(*secured);
    }
    if (option_.mux) return NewMuxConn(std::move(conn));
    return conn;
  }

  carrier::TLSConfig TLSConfig(const NetAddr& relay) const {
    carrier::TLSConfig config = option_.tls_config;
    config.host = !option_.sni.empty()      ? option_.sni
                  : !option_.server.empty() ? option_.server
                                            : relay.Host();
    return config;
  }

  const DialerPtr base_;
  const RelayOption option_;
};

}  // namespace

DialerPtr NewRelayDialer(DialerPtr base, RelayOption option) {
  return std::make_shared<RelayDialer>(std::move(base), std::move(option));
}

Result<Bytes> EncodeRelayAddr(std::string_view target) {
  const HostPort parts =
      TRY(SplitHostPort(target), fmt::format("invalid relay target address \"{}\"", target));
  uint32_t port = 0;
  const bool numeric = !parts.port.empty() && parts.port.size() <= 5 &&
                       std::all_of(parts.port.begin(), parts.port.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) port = std::stoul(parts.port);
  if (!numeric || port > 65535) return Fail("invalid relay target port in \"{}\"", target);
  ByteWriter out;
  if (const IpAddr ip = IpAddr::ParseOrNone(parts.host); ip.IsValid()) {
    const IpAddr plain = ip.Unmap();
    out.U8(plain.Is4() ? 1 : 4).Put(plain.bytes());
  } else {
    if (parts.host.size() > 255) return Fail("relay target host too long");
    out.U8(3).Prefixed(1, AsBytes(parts.host));
  }
  out.U16(static_cast<uint16_t>(port));
  return out.Take();
}

Result<Bytes> EncodeRelayRequest(uint8_t command, std::string_view target, uint16_t network,
                                 std::string_view username, std::string_view password) {
  Bytes features;
  if (!username.empty() || !password.empty()) {
    if (username.size() > 255 || password.size() > 255) {
      return Fail("gost relay username or password too long");
    }
    ByteWriter login;
    login.Prefixed(1, AsBytes(username)).Prefixed(1, AsBytes(password));
    Append(features, TRY(EncodeFeature(kFeatureUserAuth, login.view())));
  }
  if (!target.empty()) {
    Append(features, TRY(EncodeFeature(kFeatureAddr, TRY(EncodeRelayAddr(target)))));
  }
  std::array<uint8_t, 2> kind;
  StoreBigEndian<uint16_t>(kind, network);
  Append(features, TRY(EncodeFeature(kFeatureNetwork, kind)));
  if (features.size() > kMaxField) return Fail("gost relay feature list too large");
  ByteWriter out;
  out.U8(kVersion).U8(command).Prefixed(2, features);
  return out.Take();
}

Status ReadRelayResponse(Stream& conn) {
  const std::array<uint8_t, 4> head = TRY(ReadArray<4>(conn));
  if (head[0] != kVersion) return Fail("gost relay bad version: {}", head[0]);
  if (head[1] != 0) {
    return Fail("gost relay connect failed with status 0x{:02x} ({})", head[1],
                StatusText(head[1]));
  }
  return SkipBytes(conn, LoadBigEndian<uint16_t>(ByteView(head).subspan(2)));
}

}  // namespace kestrune::gost
