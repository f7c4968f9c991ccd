// The `hosts` section: names with fixed addresses, and names that stand for other names.
#pragma once

#include "base/value.h"
#include "core/Corvane/component/resolver/hosts.h"

namespace kestrune::config {

using HostsTable = trie::DomainTrie<resolver::HostValue>;

// Following the aliases of the table always comes to an end.
Result<HostsTable> ParseHosts(const ValueMap& section);

}  // namespace kestrune::config
