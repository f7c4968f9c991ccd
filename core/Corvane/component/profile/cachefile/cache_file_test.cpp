#include "core/Corvane/component/profile/cachefile/cache_file.h"

#include <atomic>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "core/Corvane/component/profile/cachefile/store.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::cachefile {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::Must;
using Selections = std::map<std::string, std::string>;

class CacheFileTest : public testing::Test {
 protected:
  test::TempDir home_;
  const std::filesystem::path path_ = home_ / "cache.db";
};

TEST_F(CacheFileTest, ALaterRunReadsWhatAnEarlierOneWrote) {
  const EtagWithHash tag{MakeHash(AsBytes("body")), "\"v1\"", system_clock::now()};
  {
    CacheFile first(path_);
    first.SetSelected("Proxy", "Tokyo");
    first.SetSelected("Auto", "");
    SetStoreSelected(false);
    first.SetSelected("Proxy", "ignored");
    EXPECT_EQ(first.SelectedMap(), Selections());
    SetStoreSelected(true);
    first.SetETagWithHash("https://example.com/a", tag);
    first.SetSubscriptionInfo("mine", "total=5");
  }
  CacheFile second(path_);
  EXPECT_EQ(second.SelectedMap(), (Selections{{"Auto", ""}, {"Proxy", "Tokyo"}}));
  const EtagWithHash read = second.GetETagWithHash("https://example.com/a");
  EXPECT_EQ(std::tie(read.hash, read.etag, read.time), std::tie(tag.hash, tag.etag, tag.time));
  EXPECT_FALSE(second.GetETagWithHash("https://example.com/b").hash.IsValid());
  EXPECT_EQ(second.GetSubscriptionInfo("mine"), "total=5");
  EXPECT_TRUE(test::Must(platform::IsOwnerOnly(path_)));
}

TEST_F(CacheFileTest, ADamagedFileIsReplacedButALockedOneIsLeftAlone) {
  home_.Write("cache.db", std::string(8192, 'x'));
  CacheFile holder(path_);
  holder.SetSelected("Proxy", "Tokyo");

  CacheFile latecomer(path_);
  latecomer.SetSelected("Proxy", "Paris");
  EXPECT_EQ(latecomer.SelectedMap(), Selections());
  EXPECT_FALSE(latecomer.SetStorage("key", "1"));
  EXPECT_EQ(holder.SelectedMap(), (Selections{{"Proxy", "Tokyo"}}));
}

// Two cores that open the file at once, or one that opens it while the last one is still opening
// it: whichever gets it first, the other has it once the first closes it, on a new file and on one
// that is ready.
TEST_F(CacheFileTest, OfTwoOpenersAtOnceTheSecondWaitsForTheFirst) {
  for (const bool fresh : {true, false}) {
    for (int round = 0; round < 10; ++round) {
      if (fresh) {
        for (const char* ending : {"", "-wal", "-journal"}) {
          std::filesystem::remove(path_.string() + ending);
        }
      }
      // Not std::latch: with MinGW's C++ library a waiter of one may miss the wake-up.
      std::atomic<int> arrived = 0;
      const auto open_for_a_while = [&]() -> Status {
        for (++arrived; arrived < 2;) std::this_thread::yield();
        const std::unique_ptr<Store> store = TRY(Store::Open(path_));
        std::this_thread::sleep_for(30ms);
        return {};
      };
      std::future<Status> first = std::async(std::launch::async, open_for_a_while);
      std::future<Status> second = std::async(std::launch::async, open_for_a_while);
      EXPECT_OK(first.get()) << "fresh " << fresh << ", round " << round;
      EXPECT_OK(second.get()) << "fresh " << fresh << ", round " << round;
    }
  }
}

TEST_F(CacheFileTest, FakeIpFamiliesAreApartAndAMappingGoesAsAWhole) {
  CacheFile file(path_);
  FakeIpStore v4(file, false);
  FakeIpStore v6(file, true);
  const IpAddr ip = IpAddr::V4(198, 18, 0, 4);
  const IpAddr ip6 = Must(IpAddr::Parse("fd00::4"));
  v4.PutByHost("a.example.com", ip);
  v4.PutByIP(ip, "a.example.com");
  v6.PutByHost("a.example.com", ip6);
  EXPECT_EQ(v4.GetByIP(ip), "a.example.com");
  v4.DelByIP(ip);
  EXPECT_FALSE(v4.GetByHost("a.example.com") || v4.GetByIP(ip));
  v4.PutByHost("b.example.com", ip);
  EXPECT_OK(v4.FlushFakeIP());
  EXPECT_FALSE(v4.GetByHost("b.example.com"));
  EXPECT_EQ(v6.GetByHost("a.example.com"), ip6);
}

TEST_F(CacheFileTest, StorageDropsTheOldestAndTheCorruptToStayInBudget) {
  ASSERT_OK(Must(Store::Open(path_))
                ->Put("storage", "corrupt",
                      "\x82\xa4"
                      "Data\xc6\xff\xff\xff\xff"));
  CacheFile file(path_);
  EXPECT_FALSE(file.GetStorage("corrupt"));
  EXPECT_OK(file.SetStorage("old", std::string(600000, 'a')));
  EXPECT_OK(file.SetStorage("new", std::string(300000, 'b')));
  EXPECT_OK(file.SetStorage("new", std::string(400000, 'b')));
  EXPECT_TRUE(file.GetStorage("old"));
  EXPECT_OK(file.SetStorage("third", std::string(200000, 'c')));
  EXPECT_FALSE(file.GetStorage("old"));
  EXPECT_EQ(file.GetStorage("new")->size(), 400000u);
  EXPECT_OK(file.SetStorage(std::string(64, 'k'), std::string(kStorageBudget, 'd')));
  EXPECT_EQ(test::ErrorText(file.SetStorage(std::string(65, 'k'), "1")), "key exceeds 64 bytes");
}

TEST(CacheRecords, TimestampsTakeTheShortestForm) {
  const std::pair<Duration, std::string> cases[] = {{1s, "d6ff00000001"},
                                                    {1s + 1ns, "d7ff0000000400000001"},
                                                    {-1s, "c70cff00000000ffffffffffffffff"}};
  for (const auto& [since_epoch, stamp] : cases) {
    const std::string packed = Pack(StorageData{"x", system_clock::time_point(since_epoch)});
    EXPECT_EQ(HexEncode(AsBytes(packed)), "82a444617461c40178a454696d65" + stamp);
    StorageData read;
    EXPECT_OK(Unpack(packed, read));
    EXPECT_EQ(read.time.time_since_epoch(), since_epoch);
  }
}

// Each length that changes the form of a head, in both directions.
TEST(CacheRecords, HeadsTakeTheShortestFormAndReadBack) {
  const std::pair<size_t, std::string> data_heads[] = {
      {0, "c400"}, {255, "c4ff"}, {256, "c50100"}, {65536, "c600010000"}};
  for (const auto& [size, head] : data_heads) {
    const std::string packed =
        Pack(StorageData{std::string(size, 'd'), system_clock::time_point()});
    EXPECT_EQ(HexEncode(AsBytes(packed.substr(6, head.size() / 2))), head) << size;
    StorageData read;
    EXPECT_OK(Unpack(packed, read));
    EXPECT_EQ(read.data, std::string(size, 'd'));
  }
  const std::pair<size_t, std::string> etag_heads[] = {
      {31, "bf"}, {32, "d920"}, {256, "da0100"}, {65536, "db00010000"}};
  for (const auto& [size, head] : etag_heads) {
    const EtagWithHash tag{MakeHash(AsBytes("body")), std::string(size, 'e'), system_clock::now()};
    const std::string packed = Pack(tag);
    // A fixmap, "Hash" and its 16 bytes, then "ETag".
    EXPECT_EQ(HexEncode(AsBytes(packed.substr(1 + 5 + 2 + 16 + 5, head.size() / 2))), head) << size;
    EtagWithHash read;
    EXPECT_OK(Unpack(packed, read));
    EXPECT_EQ(std::tie(read.hash, read.etag, read.time), std::tie(tag.hash, tag.etag, tag.time));
  }
}

TEST(CacheRecords, WhatIsNotARecordIsAnError) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "unexpected EOF"},
      {"91a0", "msgpack: not a map"},
      {"81a444617461", "unexpected EOF"},
      {"81a4446174610a", "msgpack: unexpected type"},
      {"81a444617461c1", "msgpack: bad value"},
      {"81a444617461c5ff", "msgpack: bad value"},
      {"81a444617461c50009aa", "unexpected EOF"},
      {"81a454696d65d5ff0000", "msgpack: invalid timestamp"},
  };
  for (const auto& [hex, error] : cases) {
    StorageData read;
    const Bytes packed = Must(HexDecode(hex));
    EXPECT_THAT(test::ErrorText(Unpack(AsText(packed), read)), testing::HasSubstr(error)) << hex;
  }
  StorageData read{"kept", {}};
  EXPECT_OK(Unpack(AsText(Must(HexDecode("82a444617461c0a3416765a0"))), read));
  EXPECT_EQ(read.data, "");
}

}  // namespace
}  // namespace kestrune::cachefile
