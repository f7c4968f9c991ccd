// An upstream HTTP proxy, which is asked for tunnels with CONNECT. It carries no datagrams.
#pragma once

#include "core/Corvane/adapter/outbound/classic_proxy.h"

namespace kestrune::outbound {

struct HttpOption : ClassicProxyOption {
  std::map<std::string, std::string> headers;

  static void Describe(FieldTable<HttpOption>& field);
};

Result<BasePtr> NewHttp(HttpOption option);

}  // namespace kestrune::outbound
