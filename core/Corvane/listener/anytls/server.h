// The AnyTLS server: clients that open with the digest of a user's password, inside TLS or one
// of the fronts, each connection carrying one session of streams.
#pragma once

#include "core/Corvane/listener/frame/options.h"

namespace kestrune::listener {

struct AnyTLSOption : TransportOption {
  std::vector<std::pair<std::string, std::string>> users;  // name and password
  bool allow_insecure = false;
  std::string padding_scheme;

  static void Describe(FieldTable<AnyTLSOption>& field);
};

Result<InboundListenerPtr> NewAnyTLS(const AnyTLSOption& option);

}  // namespace kestrune::listener
