// The failure rule and the duration buckets of the route roll-up.
#include "vantrel/rollup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// An empty reply is no failure, but a non-empty one that does not parse is. Parsed replies fail
// only by a numeric "code" other than 200 at the top level of an object, so 200.0 passes, and a
// code given as text or nested deeper is ignored.
TEST(FailureRule, Replies) {
  struct Case {
    const char* reply;
    bool failed;
  } cases[] = {
      {"", false},
      {R"({"code":200})", false},
      {R"({"code":200.0,"msg":"ok"})", false},
      {R"({"code":500})", true},
      {R"({"code":0})", true},
      {R"({"code":-1,"data":null})", true},
      {R"({"code":404.5})", true},
      {R"({"code":"500"})", false},
      {R"({"code":null})", false},
      {R"({"code":true})", false},
      {"[1]", false},
      {R"([{"code":500}])", false},
      {"not json", true},
      {R"({"code":500)", true},  // cut short
      {"  ", true},             // not empty, not JSON
      {R"({"data":1})", false},
      {R"({"data":{"code":500}})", false},
      {"500", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(vantrel::ReplyFailed(c.reply), c.failed);
  }
}

TEST(DurationBuckets, EdgesAreContiguousAndTenPerDecade) {
  using vantrel::BucketLower;
  using vantrel::BucketUpper;
  using vantrel::DurationBucket;
  // Bucket 0 takes everything below 100µs and bucket 61 everything from 100s up. The six decades
  // between them, at ten buckets each, are buckets 1 to 60.
  EXPECT_EQ(BucketUpper(0), 100000);  // 100µs
  EXPECT_EQ(BucketLower(61), 100000000000);  // 100s
  EXPECT_EQ(BucketUpper(61), std::numeric_limits<int64_t>::max());
  for (int b = 1; b < vantrel::kDurationBuckets; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(BucketLower(b), BucketUpper(b - 1));
    EXPECT_LT(BucketLower(b), BucketUpper(b));
    // The lower edge belongs to its bucket and the upper edge to the next one: a duration 1 ns
    // below the edge falls into b - 1.
    EXPECT_EQ(DurationBucket(BucketLower(b)), b);
    EXPECT_EQ(DurationBucket(BucketLower(b) - 1), b - 1);
  }
  // Exact in integers, so the rounding of the edges has to be the same in each decade.
  for (int b = 11; b <= 60; ++b) EXPECT_EQ(BucketLower(b), BucketLower(b - 10) * 10) << b;
  EXPECT_EQ(DurationBucket(-5), 0);
  EXPECT_EQ(DurationBucket(0), 0);
  EXPECT_EQ(DurationBucket(std::numeric_limits<int64_t>::max()), 61);
  EXPECT_EQ(DurationBucket(1000000), 11);    // 1ms opens the second decade
  EXPECT_EQ(DurationBucket(1500000), 12);    // [1.25893ms, 1.58489ms)
}

TEST(DurationBuckets, PercentilesLieInTheBucketOfTheExactValue) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 gen(7);
  std::lognormal_distribution<double> dist(16.0, 2.0);  // around 9ms, from µs to minutes
  for (int n : {1, 2, 3, 10, 99, 1000, 5000}) {
    SCOPED_TRACE(n);
    std::vector<int64_t> spent;
    vantrel::CallStats s;
    for (int i = 0; i < n; ++i) {
      spent.push_back(static_cast<int64_t>(dist(gen)));
      s.Add(spent.back(), i % 3 == 0);
    }
    std::sort(spent.begin(), spent.end());
    EXPECT_EQ(s.calls, n);
    // i = 0, 3, 6 and so on fail: for n = 10 these are four calls, and (10 + 2) / 3 = 4.
    EXPECT_EQ(s.failed, (n + 2) / 3);
    EXPECT_EQ(s.maxSpent, spent.back());
    for (int pm : {500, 950, 990, 1000}) {
      SCOPED_TRACE(pm);
      // The rank is rounded up: for n = 99 and 500 per mille, (49500 + 999) / 1000 = 50, the 50th
      // smallest value.
      const int64_t rank = (static_cast<int64_t>(n) * pm + 999) / 1000;
      const int64_t exact = spent[static_cast<size_t>(rank - 1)];
      const int b = vantrel::DurationBucket(exact);
      // The buckets do not keep single durations, so the result is the upper edge of the bucket,
      // capped at the largest duration seen.
      EXPECT_EQ(s.Percentile(pm), std::min(vantrel::BucketUpper(b), spent.back()));
    }
  }
  EXPECT_EQ(vantrel::CallStats{}.Percentile(500), 0);
}

TEST(DurationBuckets, MergeAddsCountsAndKeepsTheLargest) {
  vantrel::CallStats a, b, both;
  for (int64_t d : {int64_t{50000}, int64_t{2000000}, int64_t{7}}) {
    a.Add(d, false);
    both.Add(d, false);
  }
  // 300s lies beyond the last edge of 100s and lands in the overflow bucket.
  for (int64_t d : {int64_t{300000000000}, int64_t{1000}}) {
    b.Add(d, true);
    both.Add(d, true);
  }
  a.Merge(b);
  EXPECT_EQ(a.calls, both.calls);
  EXPECT_EQ(a.failed, 2);
  EXPECT_EQ(a.maxSpent, 300000000000);
  // Merging two halves has to give the same buckets as adding all five durations to one object.
  EXPECT_EQ(a.buckets, both.buckets);
  // The largest duration caps the overflow bucket's percentile.
  EXPECT_EQ(a.Percentile(1000), 300000000000);
}

}  // namespace
