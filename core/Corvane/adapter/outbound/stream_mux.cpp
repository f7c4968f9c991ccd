#include "core/Corvane/adapter/outbound/stream_mux.h"

#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/component/proxydialer/proxydialer.h"
#include "core/Corvane/transport/streammux/client.h"

namespace kestrune::outbound {
namespace {

class StreamMux final : public Base {
 public:
  StreamMux(BasePtr adapter, const StreamMuxOption& option, const streammux::ClientOptions& client)
      : Base(adapter->Type(), BasicOption{adapter->Name()}),
        adapter_(adapter),
        only_tcp_(option.only_tcp),
        client_(client, [through = proxydialer::New(adapter, option.statistic)](
                            const Context& ctx, const NetAddr& destination) {
          return through->DialContext(ctx, "tcp", destination);
        }) {}

  std::string Addr() const override { return adapter_->Addr(); }
  Value MarshalJSON() override { return adapter_->MarshalJSON(); }
  bool SupportUDP() override { return !only_tcp_ || adapter_->SupportUDP(); }
  bool SupportUOT() override { return !only_tcp_ || adapter_->SupportUOT(); }
  bool IsL3Protocol(const Metadata& metadata) override { return adapter_->IsL3Protocol(metadata); }
  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    return adapter_->ResolveUDP(ctx, metadata);
  }

  kestrune::ProxyInfo ProxyInfo() const override {
    kestrune::ProxyInfo info = adapter_->ProxyInfo();
    info.smux = true;
    return info;
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(adapter_->CheckDialerLoop(ctx));
    return NewConn(TRY(client_.DialContext(ctx, metadata.Destination())));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    if (only_tcp_) return adapter_->ListenPacketContext(ctx, metadata);
    TRY(adapter_->CheckDialerLoop(ctx));
    TRY(ResolveUDP(ctx, metadata));
    return NewPacketConn(TRY(client_.ListenPacket(ctx, metadata.AddrPort())));
  }

  void Close() override {
    client_.Reset();
    adapter_->Close();
  }

 private:
  const BasePtr adapter_;
  const bool only_tcp_;
  streammux::Client client_;
};

}  // namespace

void BrutalOption::Describe(FieldTable<BrutalOption>& field) {
  field("enabled", &BrutalOption::enabled);
  field("up", &BrutalOption::up);
  field("down", &BrutalOption::down);
}

void StreamMuxOption::Describe(FieldTable<StreamMuxOption>& field) {
  field("enabled", &StreamMuxOption::enabled);
  field("protocol", &StreamMuxOption::protocol);
  field("max-connections", &StreamMuxOption::max_connections);
  field("min-streams", &StreamMuxOption::min_streams);
  field("max-streams", &StreamMuxOption::max_streams);
  field("padding", &StreamMuxOption::padding);
  field("statistic", &StreamMuxOption::statistic);
  field("only-tcp", &StreamMuxOption::only_tcp);
  field("brutal-opts", &StreamMuxOption::brutal_opts);
}

Result<BasePtr> NewStreamMux(BasePtr adapter, const StreamMuxOption& option) {
  const streammux::Protocol protocol = TRY(streammux::ParseProtocol(option.protocol));
  const BrutalOption& brutal = option.brutal_opts;
  const streammux::ClientOptions client{
      protocol,
      {option.max_connections, option.min_streams, option.max_streams},
      option.padding,
      {brutal.enabled, StringToBps(brutal.up), StringToBps(brutal.down)}};
  return std::make_shared<StreamMux>(std::move(adapter), option, client);
}

}  // namespace kestrune::outbound
