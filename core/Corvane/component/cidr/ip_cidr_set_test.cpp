#include "core/Corvane/component/cidr/ip_cidr_set.h"

#include <random>

#include "base/text.h"
#include "tests/support/result_matchers.h"

namespace kestrune::cidr {
namespace {

using test::ErrorText;
using test::Must;

Result<IpCidrSet> Read(ByteView bytes) {
  ByteReader reader(bytes);
  return IpCidrSet::ReadBin(reader);
}

TEST(IpCidrSet, MergesIntoTheFewestPrefixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.128.0.0/9 10.1.2.3/9 10.1.0.0/16", "10.0.0.0/8"},
      {"10.0.0.4/31 10.0.0.0/30 10.0.0.7/32", "10.0.0.0/30 10.0.0.4/31 10.0.0.7/32"},
      {"::/0 0.0.0.0/1 128.0.0.0/1 255.255.255.255/32", "0.0.0.0/0 ::/0"},
  };
  for (const auto& [added, expected] : cases) {
    IpCidrSet set;
    for (const auto prefix : Fields(added)) Must(set.AddIpCidrForString(prefix));
    set.Merge();
    std::vector<std::string> listed;
    set.Foreach([&](const IpPrefix& prefix) { return listed.push_back(prefix.ToString()), true; });
    EXPECT_EQ(Join(listed, " "), expected);
  }
}

TEST(IpCidrSet, AgreesWithANaiveListAfterARoundTrip) {
  std::mt19937 random(4);
  const auto address = [&] {
    Bytes bytes(random() % 2 ? 4 : 16, random() % 2 ? 0 : 0xff);
    bytes.back() = random();
    return IpAddr::FromBytes(bytes);
  };
  for (int round = 0; round < 100; ++round) {
    std::vector<IpPrefix> prefixes(1 + random() % 40);
    IpCidrSet built;
    for (IpPrefix& prefix : prefixes) {
      const IpAddr addr = address();
      Must(built.AddIpCidr(prefix = IpPrefix(addr, addr.BitLen() - random() % 7)));
    }
    built.Merge();
    ByteWriter writer;
    built.WriteBin(writer);
    const IpCidrSet set = Must(Read(writer.view()));
    for (int query = 0; query < 100; ++query) {
      const IpAddr addr = address();
      ASSERT_EQ(set.IsContain(addr), std::any_of(prefixes.begin(), prefixes.end(),
                                                 [&](const auto& p) { return p.Contains(addr); }));
    }
  }
}

TEST(IpCidrSet, RefusesMalformedPayloads) {
  EXPECT_EQ(ErrorText(Read(ByteWriter().U8(1).U64(0).view())), "length is invalid");
  EXPECT_EQ(ErrorText(Read(ByteWriter().U8(1).U64(1ull << 60).Zeros(32).view())), "unexpected EOF");
  EXPECT_EQ(ErrorText(Read(ByteWriter().U8(1).U64(1).U8(1).Zeros(31).view())), "range is invalid");
}

}  // namespace
}  // namespace kestrune::cidr
