// The layers between a proxy's server and its protocol, chosen and stacked here for every adapter
// that has them: TCP; TLS or REALITY; and then WebSocket, HTTP upgrade, HTTP/2, the HTTP disguise
// or gRPC. A layer that the engine lacks fails Settle, so that nothing is ever dialled without it.
#pragma once

#include "core/Corvane/adapter/outbound/carrier_options.h"
#include "core/Corvane/transport/carrier/http.h"
#include "core/Corvane/transport/gun/gun.h"
#include "core/Corvane/transport/mekya/client.h"
#include "core/Corvane/transport/xhttp/client.h"

namespace kestrune::outbound {

// Checked options, ready for dialling.
struct CarrierStack {
  enum class Network { kTcp, kWebsocket, kHttp2, kHttp, kGrpc, kXhttp, kMkcp, kMekya };

  // A `network` that is none of these is plain TCP.
  // Only VMess offers the TLS mirror, and only VLESS the network "xhttp".
  static Result<CarrierStack> Settle(const CarrierOption& option,
                                     std::optional<tlsmirror::Config> mirror = std::nullopt,
                                     bool xhttp = false);

  Network network = Network::kTcp;
  std::optional<carrier::TLSConfig> tls;
  // Of these, only the network's own is filled in.
  carrier::WebsocketConfig websocket;
  carrier::H2Config http2;
  carrier::HTTPConfig http;
  gun::Config grpc;
  xhttp::Config xhttp;
  // What XHTTP's requests go over, to the proxy's server or, under `download-settings`, to the
  // downloads' own.
  struct XhttpRoute {
    NetAddr server;
    std::optional<carrier::TLSConfig> tls;
    std::vector<std::string> alpn;
    Duration keep_alive{};  // 0 for the transport's own, below 0 for none
  };
  XhttpRoute xhttp_route;
  std::optional<XhttpRoute> xhttp_download;
  mkcp::Config mkcp;
  mekya::Config mekya;
  // Each WebSocket request goes to a made-up host, unless its headers name one.
  bool random_host = false;
};

// An adapter whose protocol carries datagrams in its streams.
class CarriedAdapter : public Base {
 public:
  bool SupportUOT() override { return true; }
  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) final;
  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) final;
  void Close() override;

 protected:
  CarriedAdapter(AdapterType type, const ServerOption& option, CarrierStack stack);

  // These put the protocol on a carrier, under the dial's deadline. A datagram's destination has
  // been resolved.
  virtual Result<StreamPtr> OpenStream(StreamPtr conn, const Metadata& metadata) const = 0;
  virtual Result<PacketStreamPtr> OpenPackets(StreamPtr conn, const Metadata& metadata) const = 0;

 private:
  template <typename Open>
  auto OverCarrier(const Context& ctx, Open open) -> decltype(open(nullptr));
  Result<StreamPtr> DialCarrier(const Context& ctx);
  Result<StreamPtr> DialSecured(const Context& ctx) const;
  Result<StreamPtr> DialForGrpc(const Context& ctx) const;
  Result<StreamPtr> DialMkcp(const Context& ctx) const;
  xhttp::TransportPtr NewXhttpTransport(const CarrierStack::XhttpRoute& route) const;
  Result<quic::ConnectionPtr> DialXhttpQuic(const Context& ctx,
                                            const CarrierStack::XhttpRoute& route) const;

  const CarrierStack stack_;
  std::unique_ptr<gun::Client> gun_client_;
  std::shared_ptr<xhttp::Client> xhttp_client_;
  std::shared_ptr<mekya::Client> mekya_client_;
};

// Lets an XUDP server recognise the client's socket; all zero where that is not known.
std::array<uint8_t, 8> XudpGlobalId(const Metadata& metadata);

}  // namespace kestrune::outbound
