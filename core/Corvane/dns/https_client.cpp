#include "core/Corvane/dns/transports.h"

namespace kestrune::dns {

Result<ClientPtr> NewHttpsClient(std::string_view, DialerPtr, tls::ClientConfig, bool) {
  return Fail("DNS over HTTPS is not supported yet");
}

}  // namespace kestrune::dns
