/*
 * Checks the order in which one key's sessions come back, and which key goes when the cache is
 * full.
 */
#include "core/wire/tls/session_cache.h"

#include <gtest/gtest.h>

namespace kestrune::tls {
namespace {

TEST(SessionCache, GivesEachSessionOnceNewestFirst) {
  auto cache = NewSessionCache(4);
  cache->Put("a", {1});
  cache->Put("a", {2});
  EXPECT_EQ(cache->Take("a"), Bytes{2});
  EXPECT_EQ(cache->Take("a"), Bytes{1});
  EXPECT_EQ(cache->Take("a"), std::nullopt);
}

TEST(SessionCache, DropsTheLeastRecentlyUsedKey) {
  auto cache = NewSessionCache(2);
  cache->Put("a", {1});
  cache->Put("b", {2});
  // This second put ranks a above b, so c, a third key for two places, pushes out b.
  cache->Put("a", {3});
  cache->Put("c", {4});
  EXPECT_EQ(cache->Take("b"), std::nullopt);
  EXPECT_EQ(cache->Take("a"), Bytes{3});
  EXPECT_EQ(cache->Take("c"), Bytes{4});
}

}  // namespace
}  // namespace kestrune::tls
