// The VMess adapter.
#pragma once

#include "core/Corvane/adapter/outbound/carrier_options.h"
#include "core/Corvane/adapter/outbound/tlsmirror_options.h"
#include "core/Corvane/transport/mekya/config.h"

namespace kestrune::outbound {

struct VmessOption : V2rayOption {
  int alter_id = 0;
  std::string cipher;
  bool global_padding = false;
  bool authenticated_length = false;
  TLSMirrorOptions tlsmirror_opts;
  mkcp::Config mkcp_opts;
  mekya::Config mekya_opts;

  static void Describe(FieldTable<VmessOption>& field);
};

Result<BasePtr> NewVmess(const VmessOption& option);

}  // namespace kestrune::outbound
