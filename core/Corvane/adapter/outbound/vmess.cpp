#include "core/Corvane/adapter/outbound/vmess.h"

#include "base/text.h"
#include "core/Corvane/adapter/outbound/carrier.h"
#include "core/Corvane/transport/vmess/body.h"
#include "core/Corvane/transport/vmess/client.h"
#include "core/Corvane/transport/vmess/packet_encodings.h"

namespace kestrune::outbound {
namespace {

using vmess::Command;

// The server would send a datagram for anybody else to the request's destination all the same.
class OnePeer final : public PacketStreamWrapper {
 public:
  OnePeer(PacketStreamPtr packets, AddrPort peer)
      : PacketStreamWrapper(std::move(packets)), peer_(peer) {}

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (to.endpoint().Unmap() == peer_) return inner_->WriteTo(payload, to);
    return Fail("udp packet dropped due to mismatched remote address");
  }

 private:
  const AddrPort peer_;
};

class Vmess final : public CarriedAdapter {
 public:
  Vmess(const VmessOption& option, CarrierStack stack, const vmess::Client& client)
      : CarriedAdapter(AdapterType::kVmess, option, std::move(stack)),
        client_(client),
        xudp_(option.xudp || option.packet_encoding == "xudp"),
        packet_addr_(option.packet_addr || option.NamesPacketAddr()) {}

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = Base::ProxyInfo();
    info.xudp = xudp_;
    return info;
  }

 private:
  Result<StreamPtr> OpenStream(StreamPtr conn, const Metadata& metadata) const override {
    return Request(conn, Command::kTcp, metadata.Destination());
  }

  Result<PacketStreamPtr> OpenPackets(StreamPtr conn, const Metadata& metadata) const override {
    if (xudp_) {
      conn = TRY(Request(conn, Command::kMux, {}));
      return vmess::NewXudpClient(conn, XudpGlobalId(metadata));
    }
    const NetAddr peer = packet_addr_ ? vmess::PacketAddrDestination() : metadata.AddrPort();
    conn = TRY(Request(conn, Command::kUdp, peer));
    const PacketStreamPtr packets = vmess::BodyAsPackets(conn, peer);
    if (packet_addr_) return vmess::WithPacketAddresses(packets);
    return std::make_shared<OnePeer>(packets, peer.endpoint());
  }

  // The request waits for the first data only where the carrier's own handshake does.
  Result<StreamPtr> Request(const StreamPtr& conn, Command command, const NetAddr& to) const {
    const StreamPtr stream = TRY(client_.DialConn(conn, command, to));
    if (!NeedHandshake(*conn)) TRY(stream->Write({}));
    return stream;
  }

  const vmess::Client client_;
  const bool xudp_;  // wins over the other
  const bool packet_addr_;
};

}  // namespace

void VmessOption::Describe(FieldTable<VmessOption>& field) {
  field.Base<V2rayOption>();
  field("alterId", &VmessOption::alter_id, kRequired);
  field("cipher", &VmessOption::cipher, kRequired);
  field("global-padding", &VmessOption::global_padding);
  field("authenticated-length", &VmessOption::authenticated_length);
  field("tlsmirror-opts", &VmessOption::tlsmirror_opts);
  field("mkcp-opts", &VmessOption::mkcp_opts);
  field("mekya-opts", &VmessOption::mekya_opts);
}

Result<BasePtr> NewVmess(const VmessOption& option) {
  const vmess::Client client =
      TRY(vmess::Client::New({option.uuid, ToLower(option.cipher), option.alter_id,
                              option.global_padding, option.authenticated_length}));
  CarrierStack stack = TRY(CarrierStack::Settle(option, option.tlsmirror_opts.Build()));
  if (option.network == "kcp" || option.network == "mkcp") {
    if (stack.tls) {
      for (const auto& [on, name] : {std::pair(stack.tls->shadow_tls.has_value(), "ShadowTLS"),
                                     std::pair(stack.tls->restls.has_value(), "Restls"),
                                     std::pair(stack.tls->jls.has_value(), "JLS")}) {
        if (on) return Fail("{} only supports TCP transports", name);
      }
    }
    stack.network = CarrierStack::Network::kMkcp;
    stack.mkcp = option.mkcp_opts;
    TRY(stack.mkcp.Check());
  }
  if (option.network == "mekya") {
    stack.network = CarrierStack::Network::kMekya;
    stack.mekya = option.mekya_opts;
    if (stack.mekya.url.empty()) {
      stack.mekya.url = "https://" + JoinHostPort(option.server, option.port);
    }
    if (stack.tls && option.alpn.empty()) stack.tls->next_protos = {"h2", "http/1.1"};
    TRY(mekya::Client::New(stack.mekya, nullptr));
  }
  // The mirror's enrolment reaches its server through this very proxy.
  const auto self = std::make_shared<std::weak_ptr<Vmess>>();
  if (stack.tls && stack.tls->tlsmirror) {
    stack.tls->tlsmirror_dialer = [self](const Context& ctx, std::string_view,
                                         std::string_view address) -> Result<StreamPtr> {
      const std::shared_ptr<Vmess> adapter = self->lock();
      if (!adapter) return Fail("the proxy has been closed");
      Metadata metadata;
      TRY(metadata.SetRemoteAddress(address));
      return TRY(adapter->DialContext(ctx, metadata));
    };
  }
  const auto adapter = std::make_shared<Vmess>(option, std::move(stack), client);
  *self = adapter;
  return adapter;
}

}  // namespace kestrune::outbound
