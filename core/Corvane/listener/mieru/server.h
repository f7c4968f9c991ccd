// The mieru server: sessions over TCP connections from the users that it knows, each a stream to a
// destination or a UDP association.
#pragma once

#include <map>

#include "core/Corvane/listener/base/named.h"

namespace kestrune::listener {

struct MieruOption : BaseOption {
  std::string transport;
  std::map<std::string, std::string> users;
  std::string traffic_pattern;
  bool user_hint_is_mandatory = false;

  static void Describe(FieldTable<MieruOption>& field);
};

Result<InboundListenerPtr> NewMieru(const MieruOption& option);

}  // namespace kestrune::listener
