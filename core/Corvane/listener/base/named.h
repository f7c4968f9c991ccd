// What all entries of `listeners` share. A kind derives its options from BaseOption, and has one
// row in the table of listener/parse.cpp:
//
//   Result<InboundListenerPtr> NewTrojan(const TrojanOption& option) {
//     return NewInbound("Trojan", option, [option](const Site& site) { return Open(option, site);
//     });
//   }
#pragma once

#include "base/record.h"
#include "core/Corvane/listener/base/server.h"

namespace kestrune::listener {

struct BaseOption {
  std::string name;
  std::string listen;  // an IP address; empty means 0.0.0.0
  std::string port;    // ranges; empty lets the system choose
  std::string special_rules;
  std::string special_proxy;
  int routing_mark = 0;

  static void Describe(FieldTable<BaseOption>& field);
};

using Opener = std::function<Result<MultiAddrListenerPtr>(const Site& site)>;

// For a protocol whose client shows nothing but the user's secret, an empty one would let anybody
// in as that user. `index` tells a user who has no name.
Status CheckUserSecret(std::string_view name, size_t index, std::string_view secret,
                       std::string_view what = "password");

namespace internal {
Result<InboundListenerPtr> NewInbound(std::string_view title, const BaseOption& base, Value options,
                                      Opener open, std::string_view note, std::string_view role);
}

// Checks the address and ports, and opens nothing yet. Once it listens, the inbound logs
// "<title>[<name>] <role> listening at: ...", or "<title>[<name>](<note>)<role> listening at: ...".
template <std::derived_from<BaseOption> Option>
Result<InboundListenerPtr> NewInbound(std::string_view title, const Option& option, Opener open,
                                      std::string_view note = {}, std::string_view role = "proxy") {
  return internal::NewInbound(title, option, Encode(option), std::move(open), note, role);
}

}  // namespace kestrune::listener
