// A node of a tailnet: a machine that joins a private mesh network through its control server and
// carries traffic in a network stack of its own. The tailnet adapter is built on this interface.
// This build has no node to offer: NewTailnetNode gives one whose start fails, saying so. Any
// task may call any operation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Corvane/constant/dialer.h"
#include "core/wire/tls/certificate.h"

namespace kestrune::tailnet {

inline constexpr ErrorCode kErrNoNode{"tailnet node is not available in this build"};

enum class BackendState { kNoState, kNeedsLogin, kNeedsMachineAuth, kStopped, kStarting, kRunning };

// One message of the node's notification stream.
struct Notification {
  std::optional<BackendState> state;
};

// A change of the node's preferences: only what is set changes.
struct MaskedPrefs {
  std::optional<bool> route_all;  // accept the subnet routes of other nodes
  std::optional<std::string> auto_exit_node;
  std::optional<IpAddr> exit_node_ip;
  std::optional<bool> exit_node_allow_lan_access;

  bool Any() const {
    return route_all || auto_exit_node || exit_node_ip || exit_node_allow_lan_access;
  }
};

struct PeerStatus {
  std::string host_name;
  std::string dns_name;
  std::vector<IpAddr> addresses;
  bool exit_node_option = false;
};

struct NodeStatus {
  std::vector<PeerStatus> peers;
  std::vector<IpAddr> addresses;
};

struct NodeConfig {
  std::string state_dir;
  std::string hostname;
  std::string auth_key;
  std::string control_url;
  bool ephemeral = false;
  // What the node reports as its client, and whether it may upload its logs.
  std::string client_version;
  bool upload_logs = false;
  // For the node's own traffic to its control server and relays.
  std::function<Result<StreamPtr>(const Context&, std::string_view network,
                                  std::string_view address)>
      dial;
  std::function<Result<PacketStreamPtr>(const Context&, std::string_view network,
                                        std::string_view address)>
      listen_packet;
  std::function<Result<std::vector<IpAddr>>(const Context&, std::string_view host)> lookup;
  // Trusted beside the system's roots.
  tls::CertPool extra_roots;
  std::function<void(std::string_view line)> user_log;
  std::function<void(std::string_view line)> backend_log;
};

class Node {
 public:
  virtual ~Node() = default;

  // Every call after the first gives the first one's result.
  virtual Status Start() = 0;
  // Calls `on_each` for each notification, the current state first, until it gives false or the
  // stream ends; the end is a failure.
  virtual Status WatchNotifications(const Context& ctx,
                                    const std::function<bool(const Notification&)>& on_each) = 0;
  virtual Status EditPrefs(const Context& ctx, const MaskedPrefs& prefs) = 0;
  virtual Result<NodeStatus> GetStatus(const Context& ctx) = 0;
  // Fills in the exit node that `exit_node` names (an address or a name) among the status's.
  virtual Status SelectExitNode(std::string_view exit_node, const NodeStatus& status,
                                MaskedPrefs& prefs) = 0;
  // The raw reply to a question of the type's mnemonic ("A", "AAAA", ...).
  virtual Result<Bytes> QueryDns(const Context& ctx, std::string_view name,
                                 std::string_view type) = 0;
  // From the node's own tailnet address `local`.
  virtual Result<StreamPtr> DialTcp(const Context& ctx, const IpAddr& local,
                                    const AddrPort& to) = 0;
  virtual Result<PacketStreamPtr> ListenUdp(std::string_view network, std::string_view local) = 0;
  // Its tailnet IPv4 and IPv6 addresses; none before it has them.
  virtual std::pair<IpAddr, IpAddr> TailnetAddresses() = 0;
  virtual Status Close() = 0;
};
using NodePtr = std::shared_ptr<Node>;

using NodeFactory = std::function<Result<NodePtr>(NodeConfig config)>;

Result<NodePtr> NewTailnetNode(NodeConfig config);
// For tests: nodes of their own; none restores this build's.
void SetTailnetNodeFactoryForTesting(NodeFactory factory);

}  // namespace kestrune::tailnet
