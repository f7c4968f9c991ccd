#include "core/Corvane/adapter/outbound/trojan.h"

#include "core/Corvane/adapter/outbound/carrier.h"
#include "core/Corvane/transport/trojan/trojan.h"

namespace kestrune::outbound {
namespace {

class Trojan final : public CarriedAdapter {
 public:
  Trojan(const TrojanOption& option, CarrierStack stack, shadowsocks::CipherPtr cipher)
      : CarriedAdapter(AdapterType::kTrojan, option, std::move(stack)),
        key_(trojan::Key(option.password)),
        cipher_(std::move(cipher)) {}

 private:
  Result<StreamPtr> OpenStream(StreamPtr conn, const Metadata& metadata) const override {
    return Request(std::move(conn), {trojan::Command::kTcp, metadata.Destination()});
  }

  Result<PacketStreamPtr> OpenPackets(StreamPtr conn, const Metadata& metadata) const override {
    return trojan::NewPacketConn(
        TRY(Request(std::move(conn), {trojan::Command::kUdp, metadata.Destination()})));
  }

  Result<StreamPtr> Request(StreamPtr conn, const trojan::Request& request) const {
    if (cipher_) conn = cipher_->StreamConn(std::move(conn));
    TRY(trojan::WriteHeader(*conn, key_, request));
    return conn;
  }

  const trojan::UserKey key_;
  const shadowsocks::CipherPtr cipher_;
};

}  // namespace

void TrojanOption::Describe(FieldTable<TrojanOption>& field) {
  field.Base<CarrierOption>();
  field("password", &TrojanOption::password, kRequired | kSecret);
  field("sni", &TrojanOption::servername);
  field("ss-opts", &TrojanOption::ss_opts);
}

Result<BasePtr> NewTrojan(TrojanOption option) {
  option.tls = true;
  if (option.servername.empty()) option.servername = option.server;
  if (option.network != "ws" && option.network != "grpc") option.network.clear();
  if (option.network.empty() && option.alpn.empty()) option.alpn = {"h2", "http/1.1"};
  CarrierStack stack = TRY(CarrierStack::Settle(option));
  if (option.network == "ws") {
    stack.websocket.host = option.servername;
    if (!option.alpn.empty()) stack.tls->next_protos = option.alpn;
  }
  shadowsocks::CipherPtr cipher = TRY(option.ss_opts.Parse());
  return std::make_shared<Trojan>(option, std::move(stack), std::move(cipher));
}

}  // namespace kestrune::outbound
