#include <gmock/gmock.h>

#include <deque>
#include <random>
#include <thread>

#include "core/Corvane/common/arc_cache.h"
#include "core/Corvane/common/deque.h"
#include "core/Corvane/common/lru_cache.h"
#include "core/Corvane/common/map.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(LruCache, EvictsTheLeastRecentlyUsedAndClonesCopies) {
  LruCache<int, int> cache({.size = 2});
  cache.Set(1, 10);
  cache.Set(2, 20);
  cache.Get(1);
  cache.Set(3, 30);
  EXPECT_FALSE(cache.Exist(2));

  LruCache<int, int> clone;
  cache.CloneTo(clone);
  cache.Set(1, 11);
  EXPECT_EQ(clone.Get(1), 10);
}

TEST(LruCache, EnforcesExpiryOnlyWithAnAgeAndWithoutStale) {
  const auto past = std::chrono::system_clock::now() - 5s;
  const std::pair<LruOptions, bool> cases[] = {
      {{.age = 60s}, false}, {{.age = 60s, .stale = true}, true}, {{}, true}};
  for (const auto& [options, kept] : cases) {
    LruCache<int, int> cache(options);
    cache.Set(0, 0);
    cache.SetWithExpire(1, 10, past);
    EXPECT_TRUE(cache.Exist(1));
    EXPECT_EQ(cache.Compute(1, [](std::optional<int> old) { return old.value_or(0) + 1; }),
              kept ? 11 : 1);
  }
}

TEST(ARC, KeepsWhatIsAskedForAgainThroughAScan) {
  ARC<int, int> cache(4);
  cache.Set(0, 7);
  cache.Get(0);
  for (int key = 1; key < 100; ++key) cache.Set(key, key);
  EXPECT_EQ(cache.Get(0), 7);
  EXPECT_EQ(cache.Len(), 4);
}

TEST(ARC, StaysWithinItsCapacityAndNeverGivesAnOldValue) {
  std::mt19937 random(1);
  for (const size_t capacity : {1, 2, 5}) {
    ARC<int, int> cache(capacity);
    std::map<int, int> latest;
    for (int step = 0; step < 20'000; ++step) {
      const int key = random() % (3 * capacity);
      if (random() % 2) {
        cache.Set(key, latest[key] = step);
        ASSERT_GE(cache.Len(), 1);
      } else if (const auto value = cache.Get(key)) {
        ASSERT_EQ(*value, latest[key]);
      }
      ASSERT_LE(cache.Len(), capacity);
    }
  }
}

TEST(OrderedMap, KeepsItsOrderThroughUpdatesAndMoves) {
  OrderedMap<char, int> map;
  for (const char key : {'a', 'b', 'c', 'd'}) map.Set(key, 0);
  EXPECT_EQ(map.Set('a', 1), 0);
  EXPECT_TRUE(map.MoveAfter('b', 'c') && map.MoveBefore('d', 'c') && map.MoveAfter('a', 'a'));
  EXPECT_FALSE(map.MoveBefore('a', 'x'));
  std::string order;
  for (const auto& pair : map) order += pair.key;
  EXPECT_EQ(order, "adcb");
}

TEST(Deque, AgreesWithTheStandardOneOnRandomOperations) {
  std::mt19937 random(2);
  Deque<int> deque;
  std::deque<int> model;
  for (int step = 0; step < 5000; ++step) {
    const bool growing = step / 500 % 2 == 0;
    const size_t at = random() % (model.size() + 1);
    if (at == model.size() || random() % 4 < (growing ? 3u : 1u)) {
      deque.Insert(at, step);
      model.insert(model.begin() + at, step);
    } else {
      ASSERT_EQ(deque.Remove(at), model[at]);
      model.erase(model.begin() + at);
    }
    if (!model.empty() && step % 7 == 0) {
      deque.Rotate(-1);
      std::rotate(model.begin(), model.end() - 1, model.end());
    }
    ASSERT_EQ(deque.ToVector(), std::vector(model.begin(), model.end()));
    ASSERT_LE(deque.Cap(), std::max<size_t>(8, 4 * deque.Len()));
  }
  EXPECT_THROW(Deque<int>().PopFront(), std::out_of_range);
}

TEST(Map, LosesNoUpdateAndLetsAWalkDelete) {
  Map<int, int> map;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int step = 0; step < 5000; ++step) {
          map.Compute(step % 500, [](std::optional<int> old) { return old.value_or(0) + 1; });
        }
      });
    }
  }
  EXPECT_EQ(map.LoadAndStore(0, 1), 40);
  EXPECT_EQ(map.DeleteMatching([](int, int value) { return value == 1; }), 1);
  int sum = 0;
  map.Range([&](int key, int value) {
    sum += value;
    map.Delete(key);
    return true;
  });
  EXPECT_EQ(sum, 499 * 40);
  EXPECT_EQ(map.Size(), 0);
}

}  // namespace
}  // namespace kestrune
