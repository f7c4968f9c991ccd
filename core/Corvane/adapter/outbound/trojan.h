// The Trojan adapter. It is always inside TLS.
#pragma once

#include "core/Corvane/adapter/outbound/carrier_options.h"
#include "core/Corvane/transport/trojan/ss_option.h"

namespace kestrune::outbound {

struct TrojanOption : CarrierOption {
  std::string password;
  trojan::SSOption ss_opts;

  static void Describe(FieldTable<TrojanOption>& field);
};

Result<BasePtr> NewTrojan(TrojanOption option);

}  // namespace kestrune::outbound
