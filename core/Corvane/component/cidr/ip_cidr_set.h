// A set of IPv4 and IPv6 addresses, held as sorted ranges. One task adds prefixes and merges them;
// after that any number may read it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::cidr {

class IpCidrSet {
 public:
  Status AddIpCidr(const IpPrefix& prefix);
  Status AddIpCidrForString(std::string_view prefix);
  // Lookups need this after the last addition.
  void Merge();

  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  // A zone is ignored. An IPv4-mapped address counts as IPv6.
  bool IsContain(const IpAddr& addr) const;
  bool IsContainForString(std::string_view addr) const;

  // Visits the fewest prefixes that cover the set, in order, until the visitor gives false.
  void Foreach(const std::function<bool(const IpPrefix&)>& visit) const;

  // Reads what WriteBin wrote, merged.
  static Result<IpCidrSet> ReadBin(ByteReader& reader);
  void WriteBin(ByteWriter& writer) const;

 private:
  template <typename Number>
  using Ranges = std::vector<std::pair<Number, Number>>;  // first and last address

  void AddRange(const IpAddr& from, const IpAddr& to);

  Ranges<uint32_t> v4_;
  Ranges<unsigned __int128> v6_;
};

}  // namespace kestrune::cidr
