// The VLESS adapter.
#pragma once

#include "core/Corvane/adapter/outbound/carrier_options.h"

namespace kestrune::outbound {

struct VlessOption : V2rayOption {
  std::string flow;
  std::string encryption;

  static void Describe(FieldTable<VlessOption>& field);
};

Result<BasePtr> NewVless(const VlessOption& option);

}  // namespace kestrune::outbound
