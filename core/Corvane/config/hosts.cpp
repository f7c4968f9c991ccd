/*
 * Builds the table of fixed names from the `hosts` section, beginning with an entry for localhost.
 * ParseHosts takes the keys in turn, swaps the word "lan" for the machine's own addresses, and
 * tests each alias against the entries already in the table before adding it.
 */
#include "core/Corvane/config/hosts.h"

#include <set>

#include "base/text.h"
#include "core/Corvane/common/string_slice.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/log/log.h"

namespace kestrune::config {
namespace {

// Gives the addresses of both families on all interfaces, without those that mean nothing to
// another machine on the network or only on a single link.
Result<std::vector<std::string>> LanAddresses() {
  std::vector<std::string> addresses;
  const iface::InterfaceList interfaces = TRY(iface::Interfaces());
  for (const iface::Interface& one : *interfaces) {
    for (const IpPrefix& prefix : one.addresses) {
      const IpAddr& addr = prefix.addr();
      if (!addr.IsLoopback() && !addr.IsLinkLocalUnicast()) addresses.push_back(addr.ToString());
    }
  }
  return addresses;
}

// Whether making `key` an alias would close a circle, or lead into one.
bool LeadsInCircles(const HostsTable& table, const std::string& key, std::string alias) {
  // With "a" already an alias of "b", adding "b" as an alias of "a" starts with {b}; the lookup of
  // "a" leads to "b", which is there already. Names are compared in lower case, so a different
  // spelling does not hide the repeat.
  std::set<std::string> passed = {ToLower(key)};
  while (const resolver::HostValue* next = table.Search(alias)) {
    if (!next->is_domain) break;
    alias = next->domain;
    if (!passed.insert(ToLower(alias)).second) return true;
  }
  return false;
}

}  // namespace

Result<HostsTable> ParseHosts(const ValueMap& section) {
  HostsTable table;
  TRY(table.Insert("localhost", {.ips = {IpAddr::LoopbackV4()}}));
  for (const auto& [key, written] : section) {
    const std::vector<std::string> texts = TRY(ToStringSlice(written));
    // A copy, because the error below shows the texts as they were written.
    Result<std::vector<std::string>> targets = texts;
    // The word counts only when it stands alone; in a longer list it is handled like any other
    // text.
    if (texts.size() == 1 && texts[0] == "lan") {
      targets = LanAddresses();
      if (targets && targets->empty()) targets = Fail("no address on the local network");
      // The machine may be offline at the moment, which is no fault of the configuration.
      if (!targets) {
        log::Errorln("insert lan to host error: {}", targets.error());
        continue;
      }
    }

    Result<resolver::HostValue> value = resolver::NewHostValue(*targets);
    if (!value) {
      return Fail("{} is not a valid value",
                  written.IsList() ? "[" + Join(texts, " ") + "]" : written.AsString());
    }
    if (value->is_domain && LeadsInCircles(table, key, value->domain)) {
      return Fail("{}, there is a cycle in domain name mapping", key);
    }
    (void)table.Insert(key, std::move(*value));  // a key that is no pattern is passed over
  }
  return table;
}

}  // namespace kestrune::config
