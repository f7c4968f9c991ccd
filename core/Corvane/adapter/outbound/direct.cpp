#include "core/Corvane/adapter/outbound/built_in.h"
#include "core/Corvane/component/loopback/detector.h"
#include "core/Corvane/component/resolver/resolver.h"

namespace kestrune::outbound {
namespace {

class Direct final : public Base {
 public:
  Direct(AdapterType type, const BasicOption& option) : Base(type, option) {}

  bool IsL3Protocol(const Metadata&) override { return true; }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    TRY(loop_back_.CheckConn(metadata));
    dialer::Options options = DialOptions();
    options.push_back(dialer::WithResolver(resolver::DirectHostResolver()));
    StreamPtr stream = TRY(dialer::DialContext(ctx, "tcp", metadata.Destination(), options));
    return loop_back_.NewConn(NewConn(std::move(stream)));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(loop_back_.CheckPacketConn(metadata));
    TRY(ResolveUDP(ctx, metadata));
    PacketStreamPtr socket =
        TRY(dialer::NewDialer(DialOptions())->ListenPacket(ctx, "udp", "", metadata.AddrPort()));
    return loop_back_.NewPacketConn(NewPacketConn(std::move(socket)));
  }

  // A resolver for direct traffic overrules what the main one has answered.
  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    const resolver::ResolverPtr direct = resolver::DirectHostResolver();
    if (metadata.host.empty() || (metadata.Resolved() && direct == resolver::DefaultResolver())) {
      return {};
    }
    metadata.dst_ip =
        TRY(ResolveIPWithResolver(ctx, metadata.host, prefer(), direct), "can't resolve ip");
    return {};
  }

 private:
  const loopback::Detector loop_back_;
};

}  // namespace

BasePtr NewDirect() { return NewDirectWithOption({"DIRECT"}); }

BasePtr NewCompatible() {
  return std::make_shared<Direct>(AdapterType::kCompatible, BasicOption{"COMPATIBLE"});
}

BasePtr NewDirectWithOption(const BasicOption& option) {
  return std::make_shared<Direct>(AdapterType::kDirect, option);
}

}  // namespace kestrune::outbound
