// An upstream SOCKS5 server. Datagrams go through a UDP association, which lasts as long as the
// connection that asked for it.
#pragma once

#include "core/Corvane/adapter/outbound/classic_proxy.h"

namespace kestrune::outbound {

using Socks5Option = ClassicProxyOption;

Result<BasePtr> NewSocks5(const Socks5Option& option);

}  // namespace kestrune::outbound
