// The databases that the build generates, as the core reads them.
#include "core/Corvane/component/geodata/dat_file.h"
#include "core/Corvane/component/mmdb/mmdb.h"
#include "platform/files.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::Must;
using testing::ElementsAre;

// Finds the generated databases relative to the test executable, not the working directory, and
// checks them against one another. The same addresses go through the country reader, the AS number
// reader and the prefix lists, so a seed that was built wrongly shows up as a disagreement.
std::string Seed(const char* name) {
  return Must(platform::ExecutablePath()).parent_path() / "../bin/assets/data" / name;
}

TEST(GeoSeeds, AgreeOnWellKnownAddresses) {
  const auto countries = Must(mmdb::Reader::Open(Seed("GEOIP.mmdb")));
  const auto systems = Must(mmdb::Reader::Open(Seed("ASN.mmdb")));
  const std::string lists = Must(platform::ReadFile(Seed("GEOIP.dat")));
  const auto listed = [&](const char* code, const IpAddr& address) {
    return std::ranges::any_of(Must(geodata::LoadIPByBytes(lists, code)).prefixes,
                               [&](const IpPrefix& prefix) { return prefix.Contains(address); });
  };
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"193.0.6.139", "nl", "3333"},
      {"2001:67c:2e8::1", "nl", "3333"},
      {"166.111.4.1", "cn", "4538"}};
  for (const auto& [text, country, system] : cases) {
    const IpAddr address = Must(IpAddr::Parse(text));
    // ElementsAre wants exactly one code, so an address filed under two countries fails too.
    EXPECT_THAT(countries->LookupCode(address), ElementsAre(country)) << text;
    EXPECT_EQ(systems->LookupASN(address).number, system) << text;
    EXPECT_TRUE(listed(country, address)) << text;
    // A list that matched everything would pass the check above; these two lists must not hold the
    // address.
    EXPECT_FALSE(listed("private", address) || listed("de", address)) << text;
  }
  const IpAddr local = Must(IpAddr::Parse("192.168.1.1"));
  // A local address has no country code at all, yet the prefix lists know it as "private".
  EXPECT_THAT(countries->LookupCode(local), ElementsAre());
  EXPECT_TRUE(listed("private", local));

  const std::string sites = Must(platform::ReadFile(Seed("GEOSITE.dat")));
  // Only the first entry is looked at, so the order within a generated list matters here.
  EXPECT_EQ(Must(geodata::LoadSiteByBytes(sites, "cn")).at(0).value, "cn");
  EXPECT_EQ(Must(geodata::LoadSiteByBytes(sites, "private")).at(0).type, strmatcher::Type::kDomain);
}

}  // namespace
}  // namespace kestrune
