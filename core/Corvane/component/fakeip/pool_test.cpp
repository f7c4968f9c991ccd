#include "core/Corvane/component/fakeip/pool.h"

#include "core/Corvane/component/profile/cachefile/cache_file.h"
#include "core/Corvane/component/profile/cachefile/store.h"
#include "core/Corvane/constant/path.h"
#include "tests/support/fresh_process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::fakeip {
namespace {

using test::Must;

PoolPtr NewPool(const char* range, size_t size = 1000, bool persistence = false) {
  return Must(New({Must(IpPrefix::Parse(range)), size, persistence}));
}

TEST(FakeIpPool, GivesTheUsableAddressesInTurnAndThenTakesThemBack) {
  for (const bool persistence : {false, true}) {
    const PoolPtr pool = NewPool("192.0.2.1/29", 1000, persistence);
    const IpAddr first = pool->Lookup("a.test");
    EXPECT_EQ(first.ToString(), "192.0.2.4");
    EXPECT_EQ(pool->Lookup("b.test").ToString(), "192.0.2.5");
    EXPECT_EQ(pool->Lookup("c.test").ToString(), "192.0.2.6");
    EXPECT_EQ(pool->Lookup("a.test"), first);

    EXPECT_EQ(pool->Lookup("d.test"), first);
    EXPECT_EQ(pool->LookBack(first), "d.test");
    EXPECT_NE(pool->Lookup("a.test"), first);
    ASSERT_OK(pool->FlushFakeIP());
    EXPECT_EQ(pool->LookBack(first), std::nullopt);
  }
  EXPECT_FALSE(New({Must(IpPrefix::Parse("192.0.2.0/30"))}));
}

// Round the range again, a name that is still in use keeps its address while the store has let
// go of another's.
TEST(FakeIpPool, OnceRoundTheRangeItTakesAnAddressThatNoNameHolds) {
  const PoolPtr pool = NewPool("192.0.2.1/29", 2);
  const IpAddr used = pool->Lookup("used.test");
  const IpAddr idle = pool->Lookup("idle.test");
  pool->LookBack(used);
  pool->Lookup("new.test");  // idle.test makes room
  pool->LookBack(used);
  EXPECT_EQ(pool->Lookup("next.test"), idle);
  EXPECT_EQ(pool->LookBack(used), "used.test");
  EXPECT_EQ(pool->Lookup("used.test"), used);
}

TEST(FakeIpPool, AMappingInUseOutlivesIdleOnesAndAReload) {
  const PoolPtr pool = NewPool("fd00::/64", 2);
  const IpAddr used = pool->Lookup("used.test");
  const IpAddr idle = pool->Lookup("idle.test");
  pool->LookBack(used);

  const PoolPtr reloaded = NewPool("fd00::/64", 2);
  reloaded->CloneFrom(*pool);
  EXPECT_GT(reloaded->Lookup("new.test"), idle);
  EXPECT_EQ(reloaded->LookBack(used), "used.test");
  EXPECT_EQ(reloaded->LookBack(idle), std::nullopt);
}

TEST(FakeIpPool, StoredMappingsSurviveARestartEvenWithoutAShutdown) {
  const PoolPtr before = NewPool("198.18.0.1/16", 1000, true);
  ASSERT_OK(before->FlushFakeIP());
  const IpAddr saved = before->Lookup("saved.test");
  before->StoreState();
  const IpAddr late = before->Lookup("late.test");

  const PoolPtr after = NewPool("198.18.0.1/16", 1000, true);
  EXPECT_GT(after->Lookup("new.test"), late);
  EXPECT_EQ(after->Lookup("saved.test"), saved);
  EXPECT_EQ(after->LookBack(late), "late.test");
  EXPECT_EQ(NewPool("10.0.0.0/8", 1000, true)->Lookup("saved.test").ToString(), "10.0.0.4");
}

// In this range the bytes of an address spell a name: 100.97.49.52 is "da14".
TEST(FakeIpPool, ANameThatSpellsAnAddressLeavesThatAddressMappingAlone) {
  const PoolPtr pool = NewPool("100.97.49.48/28", 1000, true);
  ASSERT_OK(pool->FlushFakeIP());
  const IpAddr bank = pool->Lookup("bank.test");
  ASSERT_EQ(bank.ToString(), "100.97.49.52");
  const IpAddr named = pool->Lookup("da14");
  EXPECT_EQ(pool->LookBack(bank), "bank.test");
  EXPECT_EQ(pool->LookBack(named), "da14");
  EXPECT_EQ(pool->Lookup("da14"), named);
  EXPECT_EQ(pool->Lookup("bank.test"), bank);

  // What a file holds where such a name was stored over the address's entry: that address leads
  // to no name rather than to another one.
  ASSERT_OK(pool->FlushFakeIP());
  cachefile::FakeIpStore file(cachefile::Cache(), false);
  const IpAddr next = IpAddr::V4(100, 97, 49, 53);  // "da15"
  file.PutByHost("bank.test", bank);
  file.PutByIP(bank, "da15");
  file.PutByIP(next, "da14");
  EXPECT_EQ(pool->LookBack(bank), std::nullopt);
  EXPECT_EQ(pool->LookBack(next), std::nullopt);
}

// As when another core has the file: the pool keeps its mappings where it can.
void KeepsItsMappingsWithoutTheCacheFile() {
  const auto holder = cachefile::Store::Open(Paths().Cache());
  ASSERT_TRUE(holder) << holder.error().text();
  const PoolPtr pool = NewPool("198.18.0.1/16", 1000, true);
  const IpAddr ip = pool->Lookup("a.test");
  EXPECT_EQ(pool->LookBack(ip), "a.test");
  EXPECT_EQ(pool->Lookup("a.test"), ip);
}

// In a process of its own, whose cache file no other test has opened yet.
TEST(FakeIpPool, WithoutTheCacheFileAStoringPoolKeepsItsMappingsInMemory) {
  test::ExpectPassInAProcessOfItsOwn(KeepsItsMappingsWithoutTheCacheFile);
}

}  // namespace
}  // namespace kestrune::fakeip
