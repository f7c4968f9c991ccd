// The Trojan server.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/trojan/ss_option.h"

namespace kestrune::listener {

struct TrojanUser {
  std::string username;
  std::string password;

  static void Describe(FieldTable<TrojanUser>& field);
};

struct TrojanOption : TransportOption {
  std::vector<TrojanUser> users;
  bool allow_insecure = false;
  trojan::SSOption ss_option;

  static void Describe(FieldTable<TrojanOption>& field);
};

Result<InboundListenerPtr> NewTrojan(const TrojanOption& option);

}  // namespace kestrune::listener
