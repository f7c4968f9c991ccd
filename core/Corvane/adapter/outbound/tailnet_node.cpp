#include "core/Corvane/adapter/outbound/tailnet_node.h"

#include <mutex>

namespace kestrune::tailnet {
namespace {

// This build's node: there is no tailnet to join.
class UnavailableNode final : public Node {
 public:
  Status Start() override { return Fail(kErrNoNode); }
  Status WatchNotifications(const Context&,
                            const std::function<bool(const Notification&)>&) override {
    return Fail(kErrNoNode);
  }
  Status EditPrefs(const Context&, const MaskedPrefs&) override { return Fail(kErrNoNode); }
  Result<NodeStatus> GetStatus(const Context&) override { return Fail(kErrNoNode); }
  Status SelectExitNode(std::string_view, const NodeStatus&, MaskedPrefs&) override {
    return Fail(kErrNoNode);
  }
  Result<Bytes> QueryDns(const Context&, std::string_view, std::string_view) override {
    return Fail(kErrNoNode);
  }
  Result<StreamPtr> DialTcp(const Context&, const IpAddr&, const AddrPort&) override {
    return Fail(kErrNoNode);
  }
  Result<PacketStreamPtr> ListenUdp(std::string_view, std::string_view) override {
    return Fail(kErrNoNode);
  }
  std::pair<IpAddr, IpAddr> TailnetAddresses() override { return {}; }
  Status Close() override { return {}; }
};

std::mutex factory_mutex;
NodeFactory& Factory() {
  static NodeFactory* const factory = new NodeFactory();
  return *factory;
}

}  // namespace

Result<NodePtr> NewTailnetNode(NodeConfig config) {
  NodeFactory factory;
  {
    const std::lock_guard lock(factory_mutex);
    factory = Factory();
  }
  if (factory) return factory(std::move(config));
  return NodePtr(std::make_shared<UnavailableNode>());
}

void SetTailnetNodeFactoryForTesting(NodeFactory factory) {
  const std::lock_guard lock(factory_mutex);
  Factory() = std::move(factory);
}

}  // namespace kestrune::tailnet
