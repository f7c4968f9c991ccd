// Rules on geo data. What they find out about an address they leave in the connection's record.
#include "base/text.h"
#include "core/Corvane/component/geodata/databases.h"
#include "core/Corvane/component/geodata/lists.h"
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/component/mmdb/mmdb.h"
#include "core/Corvane/rules/base_rule.h"

namespace kestrune::rules {
namespace {

// Adds a record count to the plain condition rule. Without a size function the count is 0, as for
// the LAN and the country database.
class GeoRule final : public ConditionRuleOf<RuleGroup> {
 public:
  GeoRule(const RuleSource& source, RuleCondition condition, std::function<int()> size = nullptr)
      : ConditionRuleOf(source, std::move(condition)), size_(std::move(size)) {}

  int GetRecodeSize() const override { return size_ ? size_() : 0; }

 private:
  const std::function<int()> size_;
};

using Codes = std::optional<std::vector<std::string>>;

// Returns a reference into the record, so what a rule writes there is seen by the later rules on
// the same side. An unset value means that no codes have been noted yet, which differs from an
// empty list.
Codes& CodesOf(Metadata& metadata, AddressSide side) {
  return side.is_source() ? metadata.src_geo_ip : metadata.dst_geo_ip;
}

bool Holds(const Codes& codes, const std::string& code) {
  return codes && std::count(codes->begin(), codes->end(), code) > 0;
}

RulePtr NewLanRule(const RuleSource& source) {
  const auto test = [side = AddressSide(source)](Metadata& metadata,
                                                 const RuleMatchHelper& helper) {
    // May resolve the name first, unless the rule is on the source or has "no-resolve".
    const IpAddr ip = side.Of(metadata, helper);
    return ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast() ||
           ip.IsLinkLocalMulticast();
  };
  return std::make_shared<GeoRule>(source, RuleCondition{test, "lan"});
}

// Each country has its own list here, so one match can't tell the other codes of the address. The
// codes are therefore gathered one by one as rules match.
Result<RulePtr> NewCountryListRule(const RuleSource& source, const std::string& country) {
  const auto list = TRY(geodata::LoadGeoIPMatcher(country));
  const auto test = [list, country, side = AddressSide(source)](Metadata& metadata,
                                                                const RuleMatchHelper& helper) {
    if (!list->MatchIp(side.Of(metadata, helper))) return false;
    Codes& codes = CodesOf(metadata, side);
    if (!codes) codes.emplace();
    // The same country may be asked about by several rules, but is noted once.
    if (!Holds(codes, country)) codes->push_back(country);
    return true;
  };
  // The size function shares the list with the test and asks it for the count at each call.
  return std::make_shared<GeoRule>(source, RuleCondition{test, country},
                                   [list] { return list->Count(); });
}

Result<RulePtr> NewCountryDatabaseRule(const RuleSource& source, const std::string& country) {
  // The result is dropped. The call is there so that a database that can't be opened fails the
  // rule now.
  TRY(mmdb::IPInstance());
  const auto test = [country, side = AddressSide(source)](Metadata& metadata,
                                                          const RuleMatchHelper& helper) {
    // Comes before the codes are read, as it may be what finds the address.
    const IpAddr ip = side.Of(metadata, helper);
    Codes& codes = CodesOf(metadata, side);
    // The first rule that needs the codes does the lookup, and later ones on the same side read
    // the record. If the database can't be had, the codes stay unset and the next rule tries
    // again.
    if (!codes && ip.IsValid()) {
      if (const auto database = mmdb::IPInstance()) codes = (*database)->LookupCode(ip);
    }
    return Holds(codes, country);
  };
  return std::make_shared<GeoRule>(source, RuleCondition{test, country});
}

}  // namespace

Result<RulePtr> NewGEOSITE(const RuleSource& source) {
  // The data must be in place before the list is loaded from it.
  TRY(geodata::InitGeoSite());
  const auto list = TRY(geodata::LoadGeoSiteMatcher(source.line.payload));
  const auto test = [list](Metadata& metadata, const RuleMatchHelper&) {
    return list->MatchDomain(metadata.RuleHost());
  };
  return std::make_shared<GeoRule>(source, RuleCondition{test, source.line.payload},
                                   [list] { return list->Count(); });
}

Result<RulePtr> NewGEOIP(const RuleSource& source) {
  const std::string country = ToLower(source.line.payload);
  // Decided before InitGeoIP, so a LAN rule needs no geo data.
  if (country == "lan") return NewLanRule(source);
  TRY(geodata::InitGeoIP());
  // The mode is read once, when the rule is built. A rule made for one kind of data stays with it.
  return geodata::GeodataMode() ? NewCountryListRule(source, country)
                                : NewCountryDatabaseRule(source, country);
}

Result<RulePtr> NewIPASN(const RuleSource& source) {
  TRY(geodata::InitASN());
  TRY(mmdb::ASNInstance());
  const auto test = [number = source.line.payload, side = AddressSide(source)](
                        Metadata& metadata, const RuleMatchHelper& helper) {
    const IpAddr ip = side.Of(metadata, helper);
    std::string& known = side.is_source() ? metadata.src_ip_asn : metadata.dst_ip_asn;
    // The number is looked up once for each side of a connection, but an address without one is
    // looked up again by the next rule.
    if (known.empty() && ip.IsValid()) {
      if (const auto database = mmdb::ASNInstance()) {
        const mmdb::ASN asn = (*database)->LookupASN(ip);
        // Number and organization share one string, such as "64500 Example Net".
        if (!asn.number.empty()) known = Trim(asn.number + " " + asn.organization);
      }
    }
    // Takes what stands before the first blank, here "64500". The payload has to be exactly that,
    // so "AS64500" would not match.
    return Cut(known, " ").before == number;
  };
  return NewRule(source, {test, source.line.payload});
}

}  // namespace kestrune::rules
