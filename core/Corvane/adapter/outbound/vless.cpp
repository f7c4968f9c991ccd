#include "core/Corvane/adapter/outbound/vless.h"

#include "core/Corvane/adapter/outbound/carrier.h"
#include "core/Corvane/transport/vless/encryption/instance.h"
#include "core/Corvane/transport/vless/vless.h"
#include "core/Corvane/transport/vmess/packet_encodings.h"
#include "core/wire/framing/packets_over_stream.h"

namespace kestrune::outbound {
namespace {

class Vless final : public CarriedAdapter {
 public:
  Vless(const VlessOption& option, CarrierStack stack, std::string_view flow,
        vless::encryption::ClientInstancePtr encryption)
      : CarriedAdapter(AdapterType::kVless, option, std::move(stack)),
        user_(UUIDMap(option.uuid)),
        flow_(flow),
        encryption_(std::move(encryption)),
        xudp_(!option.NamesPacketAddr() && (option.xudp || !option.packet_addr)) {}

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = Base::ProxyInfo();
    info.xudp = xudp_;
    return info;
  }

 private:
  Result<StreamPtr> OpenStream(StreamPtr conn, const Metadata& metadata) const override {
    return Request(std::move(conn), vless::Command::kTcp, metadata.Destination());
  }

  Result<PacketStreamPtr> OpenPackets(StreamPtr conn, const Metadata& metadata) const override {
    if (xudp_) {
      conn = TRY(Request(std::move(conn), vless::Command::kMux, {}));
      return vmess::NewXudpClient(std::move(conn), XudpGlobalId(metadata));
    }
    conn = TRY(Request(std::move(conn), vless::Command::kUdp, vmess::PacketAddrDestination()));
    return vmess::WithPacketAddresses(NewLengthPrefixedPackets(std::move(conn), {}));
  }

  Result<StreamPtr> Request(StreamPtr conn, vless::Command command, const NetAddr& to) const {
    if (encryption_) conn = TRY(encryption_->Handshake(std::move(conn)));
    return vless::DialConn(std::move(conn), user_, flow_, command, to);
  }

  const UUID user_;
  const std::string flow_;
  const vless::encryption::ClientInstancePtr encryption_;
  const bool xudp_;  // else the packet-address encoding
};

// Subscriptions carry variants of the name, with a suffix that means nothing to the server.
Result<std::string_view> ParseFlow(std::string_view flow) {
  if (flow.size() < vless::kVisionFlow.size()) return "";
  flow = flow.substr(0, vless::kVisionFlow.size());
  if (flow != vless::kVisionFlow) return Fail("unsupported xtls flow type: {}", flow);
  return flow;
}

}  // namespace

void VlessOption::Describe(FieldTable<VlessOption>& field) {
  field.Base<V2rayOption>();
  field("flow", &VlessOption::flow);
  field("encryption", &VlessOption::encryption, kSecret);
}

Result<BasePtr> NewVless(const VlessOption& option) {
  const std::string_view flow = TRY(ParseFlow(option.flow));
  vless::encryption::ClientInstancePtr encryption =
      TRY(vless::encryption::NewClient(option.encryption));
  CarrierStack stack = TRY(CarrierStack::Settle(option, std::nullopt, /*xhttp=*/true));
  stack.random_host = !option.tls;
  return std::make_shared<Vless>(option, std::move(stack), flow, std::move(encryption));
}

}  // namespace kestrune::outbound
