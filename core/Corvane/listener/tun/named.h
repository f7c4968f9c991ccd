// An entry of `listeners` of type `tun`: a TUN inbound of its own, with the entry's name, rule and
// proxy on every connection. Its listen address and ports play no part.
#pragma once

#include "core/Corvane/listener/base/named.h"
#include "core/Corvane/listener/config/tun.h"

namespace kestrune::listener {

struct TunOption : BaseOption {
  TunOption() { tun.dns_hijack = {"0.0.0.0:53"}; }
  Tun tun;

  static void Describe(FieldTable<TunOption>& field);
};

Result<InboundListenerPtr> NewTun(const TunOption& option);

}  // namespace kestrune::listener
