#include "websocket/rate_limiter.h"

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "common/clock.h"

namespace halcyra::websocket {
namespace {

using namespace std::chrono_literals;

TEST(SimpleRateLimiter, TenAtOnceThenOnePerPeriod) {
  FakeClock clock;
  SimpleRateLimiter limiter(RateLimiterConfig{}, clock);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("c")) << i;
  EXPECT_FALSE(limiter.Allow("c"));
  EXPECT_FALSE(limiter.Allow("c"));  // a refusal changes nothing
  clock.Advance(99ms);
  EXPECT_FALSE(limiter.Allow("c"));
  clock.Advance(1ms);
  EXPECT_TRUE(limiter.Allow("c"));
  EXPECT_FALSE(limiter.Allow("c"));
  EXPECT_TRUE(limiter.Allow("other"));  // buckets are per connection
}

TEST(SimpleRateLimiter, RefillIsCappedAndDropsTheRemainder) {
  FakeClock clock;
  SimpleRateLimiter limiter(RateLimiterConfig{}, clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow("c"));
  clock.Advance(10s);  // far more than ten periods: back to ten, no more
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("c")) << i;
  EXPECT_FALSE(limiter.Allow("c"));

  // 150 ms earns one token; the 50 ms beyond it are not carried over.
  clock.Advance(150ms);
  EXPECT_TRUE(limiter.Allow("c"));
  clock.Advance(50ms);
  EXPECT_FALSE(limiter.Allow("c"));
  clock.Advance(50ms);
  EXPECT_TRUE(limiter.Allow("c"));
}

TEST(SimpleRateLimiter, ResetForgetsTheBucket) {
  FakeClock clock;
  SimpleRateLimiter limiter(RateLimiterConfig{}, clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow("c"));
  EXPECT_FALSE(limiter.Allow("c"));
  limiter.Reset("c");
  EXPECT_EQ(limiter.Buckets(), 0u);
  EXPECT_TRUE(limiter.Allow("c"));
}

TEST(SimpleRateLimiter, CleanupDropsStaleBucketsOnly) {
  FakeClock clock;
  SimpleRateLimiter limiter(RateLimiterConfig{}, clock);
  ASSERT_TRUE(limiter.Allow("old"));
  clock.Advance(6min);  // the pass at 5 min keeps "old" (6 min old)
  ASSERT_TRUE(limiter.Allow("recent"));
  clock.Advance(5min);  // at the pass of 10 min, "old" is 11 min old, "recent" 5 min
  ASSERT_TRUE(testing::WaitFor([&] { return limiter.Buckets() == 1; }));
  limiter.Stop();
  limiter.Stop();
}

}  // namespace
}  // namespace halcyra::websocket
