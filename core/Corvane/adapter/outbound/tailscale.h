// The tailnet adapter: connections leave through a node of a tailnet, from the node's own tailnet
// address, and names are resolved through the node's DNS, which the engine's DNS configuration
// can also name as "tailscale://NAME". The node starts at the first connection or query.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct TailscaleOption : BasicOption {
  std::string hostname;
  std::string auth_key;
  std::string control_url;
  std::string state_dir;
  bool ephemeral = false;
  bool udp = false;
  std::optional<bool> accept_routes;
  std::string exit_node;
  std::optional<bool> exit_node_allow_lan_access;

  static void Describe(FieldTable<TailscaleOption>& field);
};

Result<BasePtr> NewTailscale(TailscaleOption option);

}  // namespace kestrune::outbound
