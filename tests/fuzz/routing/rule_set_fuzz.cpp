/*
 * Parses the input as a rule set under three behaviors with three formats each, then directly as
 * the two binary sets, and matches one fixed connection against whatever loads.
 */
#include "core/Corvane/component/cidr/ip_cidr_set.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/rules/provider/strategy.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  Metadata metadata{.dst_ip = IpAddr::V4(10, 0, 0, 1), .host = "a.example.com"};
  log::SetLevel(log::LogLevel::kSilent);

  // Rules on geo data would download it.
  const std::string capitals = ToUpper(AsText(input));
  // Upper-casing first lets one test catch "geoip" and "GeoSite" alike. A backslash ends the run
  // too, since a YAML escape such as "\x47EO" would spell GEO unseen.
  if (Contains(capitals, "GEO") || Contains(capitals, "ASN") || Contains(capitals, '\\')) return 0;
  for (const auto behavior :
       {RuleBehavior::kDomain, RuleBehavior::kIPCIDR, RuleBehavior::kClassical}) {
    for (const auto format : {RuleFormat::kYaml, RuleFormat::kText, RuleFormat::kMrs}) {
      const auto set = rules::ParseRuleSet(AsText(input), behavior, format);
      if (set) (*set)->Match(metadata, {});
    }
  }

  // The payloads of the binary format, without the compression that hides them from a fuzzer.
  ByteReader names(input);
  if (const auto set = trie::DomainSet::ReadBin(names)) (void)set->Has(metadata.host);
  // A second reader, so that this set also starts at the input's first byte.
  ByteReader prefixes(input);
  if (const auto set = cidr::IpCidrSet::ReadBin(prefixes)) (void)set->IsContain(metadata.dst_ip);
  return 0;
}
