// Rules on the bits of an address.
#include "core/Corvane/rules/base_rule.h"

namespace kestrune::rules {
namespace {

Result<IpPrefix> ParsePrefix(const RuleSource& source) {
  return TRY(IpPrefix::Parse(source.line.payload), "payloadRule error");
}

bool EndsLike(const IpAddr& ip, const IpPrefix& suffix) {
  if (ip.BitLen() != suffix.addr().BitLen()) return false;
  size_t at = ip.bytes().size();
  for (int bits = suffix.bits(); bits > 0; bits -= 8) {
    --at;
    const int mask = (1 << std::min(bits, 8)) - 1;
    if ((ip.bytes()[at] ^ suffix.addr().bytes()[at]) & mask) return false;
  }
  return true;
}

}  // namespace

AddressSide::AddressSide(const RuleSource& source) {
  using enum RuleType;
  is_source_ = source.type == kSrcGeoIP || source.type == kSrcIPASN || source.type == kSrcIPCIDR ||
               source.type == kSrcIPSuffix || source.HasParam("src");
  // Resolving gives a destination address, so a rule on the source never asks for it.
  resolves_ = !is_source_ && !source.HasParam("no-resolve");
}

IpAddr AddressSide::Of(const Metadata& metadata, const RuleMatchHelper& helper) const {
  // Must come before dst_ip is read, so that an address found by resolving is the one returned.
  if (resolves_ && helper.resolve_ip) helper.resolve_ip();
  return (is_source_ ? metadata.src_ip : metadata.dst_ip).Unmap();
}

Result<RulePtr> NewIPCIDR(const RuleSource& source) {
  const IpPrefix written = TRY(ParsePrefix(source));
  // The addresses that it is held against are never IPv4-mapped.
  const IpPrefix prefix = written.Unmap();
  const AddressSide side(source);
  const auto test = [prefix, side](Metadata& metadata, const RuleMatchHelper& helper) {
    return prefix.Contains(side.Of(metadata, helper));
  };
  // The sieve describes destinations. A rule on the source gets an empty one, since its prefix
  // says nothing about them.
  const Sieve sieve = side.is_source() ? Sieve() : Sieve::ForDestination(prefix, side.resolves());
  // Shows the prefix as it was parsed, before the unmapping.
  return NewRule(source, {test, written.ToString(), sieve});
}

Result<RulePtr> NewIPSuffix(const RuleSource& source) {
  const IpPrefix suffix = TRY(ParsePrefix(source));
  const AddressSide side(source);
  const auto test = [suffix, side](Metadata& metadata, const RuleMatchHelper& helper) {
    return EndsLike(side.Of(metadata, helper), suffix);
  };
  return NewRule(source, {test, source.line.payload});
}

}  // namespace kestrune::rules
