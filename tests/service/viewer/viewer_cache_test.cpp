// The token cache: capacity, least-recently-used removal and the sliding lifetime.
#include "service/viewer/viewer.h"

#include <gtest/gtest.h>

#include "service/viewer/scope.h"

namespace vantreld {
namespace {

// Tests tokenCache directly, without a server, on a clock that moves only when a test calls
// Advance. Each test hands clock.Now() to a cache, stores scopes under text keys, moves the time
// and looks at what Get still returns. The clock is declared before the cache in each test, so it
// outlives the function the cache holds.
class FakeClock {
 public:
  // The returned function keeps a pointer to this clock and reads now_ at each call, so a later
  // Advance is seen by a cache that already exists.
  tokenCache::Now Now() {
    return [this] { return now_; };
  }
  void Advance(tokenCache::Clock::duration d) { now_ += d; }

 private:
  tokenCache::Clock::time_point now_{};
};

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(TokenCache, LookupFindsStoredScope) {
  FakeClock clock;
  tokenCache cache(tokenCache::kCapacity, tokenCache::kLifetime, clock.Now());
  auto s = std::make_shared<scope>(3);
  cache.Set("t1", s);
  // Comparing shared pointers compares addresses: the very scope that was stored must come back,
  // not an equal copy.
  EXPECT_EQ(cache.Get("t1"), s);
  EXPECT_EQ(cache.Get("t2"), nullptr);
  EXPECT_EQ(cache.Get(""), nullptr);
}

TEST(TokenCache, LifetimeSlidesWithUse) {
  FakeClock clock;
  tokenCache cache(tokenCache::kCapacity, tokenCache::kLifetime, clock.Now());
  cache.Set("used", std::make_shared<scope>());
  cache.Set("idle", std::make_shared<scope>());
  for (int i = 0; i < 5; ++i) {
    clock.Advance(minutes(59));
    ASSERT_NE(cache.Get("used"), nullptr) << "round " << i;
  }
  EXPECT_EQ(cache.Get("idle"), nullptr);
  clock.Advance(hours(1));
  EXPECT_EQ(cache.Get("used"), nullptr);
  // Expired entries are never swept; they count until pushed out or stored again.
  EXPECT_EQ(cache.Size(), 2u);
  auto fresh = std::make_shared<scope>();
  cache.Set("used", fresh);
  EXPECT_EQ(cache.Get("used"), fresh);
}

TEST(TokenCache, ExpiresExactlyAfterOneHour) {
  FakeClock clock;
  tokenCache cache(tokenCache::kCapacity, tokenCache::kLifetime, clock.Now());
  cache.Set("t", std::make_shared<scope>());
  clock.Advance(hours(1) - seconds(1));
  EXPECT_NE(cache.Get("t"), nullptr);
  // The successful Get one second before the end restarted the hour, so this full hour counts from
  // that Get. Reaching the lifetime exactly already counts as expired.
  clock.Advance(hours(1));
  EXPECT_EQ(cache.Get("t"), nullptr);
}

TEST(TokenCache, FullCacheDropsLeastRecentlyUsed) {
  FakeClock clock;
  tokenCache cache(tokenCache::kCapacity, tokenCache::kLifetime, clock.Now());
  for (size_t i = 0; i < tokenCache::kCapacity; ++i) {
    cache.Set("t" + std::to_string(i), std::make_shared<scope>());
  }
  ASSERT_NE(cache.Get("t0"), nullptr);  // t0 is now the most recently used; t1 the least
  cache.Set("new", std::make_shared<scope>());
  EXPECT_EQ(cache.Size(), tokenCache::kCapacity);
  EXPECT_EQ(cache.Get("t1"), nullptr);
  EXPECT_NE(cache.Get("t0"), nullptr);
  EXPECT_NE(cache.Get("t2"), nullptr);
  EXPECT_NE(cache.Get("new"), nullptr);
}

TEST(TokenCache, ReplacingKeepsOneEntry) {
  FakeClock clock;
  tokenCache cache(2, tokenCache::kLifetime, clock.Now());
  cache.Set("a", std::make_shared<scope>(1));
  cache.Set("b", std::make_shared<scope>(2));
  // With room for two, storing "a" again must replace its entry and also move it ahead of "b".
  // Otherwise "c" would push out "a" and not "b".
  cache.Set("a", std::make_shared<scope>(3));  // a is now the most recent
  cache.Set("c", std::make_shared<scope>(4));
  EXPECT_EQ(cache.Get("b"), nullptr);
  ASSERT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Get("a")->ID(), 3u);
}

}  // namespace
}  // namespace vantreld
