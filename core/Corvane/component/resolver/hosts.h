// Names with fixed answers: the configuration's `hosts`, and behind them the system's hosts file.
// Any task may call; a search may wait while that file is read again.
#pragma once

#include <memory>
#include <optional>

#include "base/address.h"
#include "core/Corvane/component/trie/domain_trie.h"

namespace kestrune::resolver {

// Addresses, or another name.
struct HostValue {
  bool is_domain = false;
  std::vector<IpAddr> ips;
  std::string domain;

  Result<IpAddr> RandIP() const;
};

// One address or several, or a single name of at least two labels.
Result<HostValue> NewHostValue(const std::vector<std::string>& texts);

struct HostSearch {
  std::optional<HostValue> value;  // where the search ended, even if that was not what it wanted
  bool found = false;
};

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(trie::DomainTrie<HostValue> table) : table_(std::move(table)) {}

  // Follows aliases to their end. It has found something when that end is a name, if `as_domain`,
  // and otherwise when it is addresses.
  HostSearch Search(std::string_view host, bool as_domain) const;

 private:
  trie::DomainTrie<HostValue> table_;
};

// Never null.
std::shared_ptr<const Hosts> DefaultHosts();
void SetDefaultHosts(trie::DomainTrie<HostValue> table);

// On at first.
void SetUseSystemHosts(bool use);

}  // namespace kestrune::resolver
