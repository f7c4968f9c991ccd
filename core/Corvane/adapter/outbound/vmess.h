// The VMess adapter.
#pragma once

#include "core/Corvane/adapter/outbound/carrier_options.h"

namespace kestrune::outbound {

// The engine lacks this layer, and reads only the key that asks for it.
struct TLSMirrorOptions {
  std::string primary_key;

  static void Describe(FieldTable<TLSMirrorOptions>& field);
};

struct VmessOption : V2rayOption {
  int alter_id = 0;
  std::string cipher;
  bool global_padding = false;
  bool authenticated_length = false;
  TLSMirrorOptions tlsmirror_opts;

  static void Describe(FieldTable<VmessOption>& field);
};

Result<BasePtr> NewVmess(const VmessOption& option);

}  // namespace kestrune::outbound
