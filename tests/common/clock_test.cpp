/*
 * Tests FakeClock, whose time stands still until the test moves it, and then the real SystemClock.
 * Sleepers run on other threads through std::async; the test waits in BlockUntilSleepers until
 * they are parked, advances the clock and collects their results. That order is needed for
 * SleepFor: a sleep that began after the advance would count from the later time and stay asleep.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/clock.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, MovesOnlyWhenAdvanced) {
  FakeClock clock(Time::FromUnix(1000));
  auto steady = clock.SteadyNow();
  EXPECT_EQ(clock.Now(), Time::FromUnix(1000));
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), Time::FromUnix(1090));
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
  clock.SetWall(Time::FromUnix(5));
  EXPECT_EQ(clock.Now(), Time::FromUnix(5));
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);  // a wall jump does not move steady time
}

TEST(FakeClock, SleeperWakesOnlyWhenItsTimeHasCome) {
  FakeClock clock;
  // Ten minutes of fake time pass in two steps, 9 and 1, so the test does not really wait that
  // long.
  auto sleeper = std::async(std::launch::async, [&] { return clock.SleepFor(Context::Background(), 10min); });
  ASSERT_TRUE(clock.BlockUntilSleepers(Context::Background(), 1).has_value());
  clock.Advance(9min);
  // Still parked: it counts as a sleeper until it returns.
  EXPECT_EQ(clock.Sleepers(), 1u);
  // A wait of zero only asks whether the result is there yet.
  EXPECT_EQ(sleeper.wait_for(0s), std::future_status::timeout);
  clock.Advance(1min);
  EXPECT_TRUE(sleeper.get().has_value());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClock, WakesEverySleeperWhoseTimeHasCome) {
  FakeClock clock;
  // The deadlines are absolute and share one start, so it does not matter in which order the
  // threads begin to wait.
  auto start = clock.SteadyNow();
  auto a = std::async(std::launch::async, [&] { return clock.WaitUntil(Context::Background(), start + 1s); });
  auto b = std::async(std::launch::async, [&] { return clock.WaitUntil(Context::Background(), start + 2s); });
  auto c = std::async(std::launch::async, [&] { return clock.WaitUntil(Context::Background(), start + 1h); });
  ASSERT_TRUE(clock.BlockUntilSleepers(Context::Background(), 3).has_value());
  // Two seconds pass the first deadline and land exactly on the second, which counts as reached.
  // The third sleeper must stay parked.
  clock.Advance(2s);
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  ASSERT_TRUE(clock.BlockUntilSleepers(Context::Background(), 1).has_value());
  EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
  clock.Advance(1h);
  EXPECT_TRUE(c.get().has_value());
}

TEST(FakeClock, ContextEndsTheSleep) {
  FakeClock clock;
  Context ctx = Context::WithCancel(Context::Background());
  auto sleeper = std::async(std::launch::async, [&] { return clock.SleepFor(ctx, 1h); });
  ASSERT_TRUE(clock.BlockUntilSleepers(Context::Background(), 1).has_value());
  // The clock is not advanced in this test, so only the cancellation can end the hour.
  ctx.Cancel();
  auto st = sleeper.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");

  // Already done: returns at once, even for a zero or past wait.
  EXPECT_FALSE(clock.SleepFor(ctx, 0s).has_value());
  // A finished context wins over a deadline that has already passed, so the result is an error
  // here, while the same kind of wait under a live context succeeds.
  EXPECT_FALSE(clock.WaitUntil(ctx, clock.SteadyNow() - 1s).has_value());
  // Not done and nothing to wait for.
  EXPECT_TRUE(clock.SleepFor(Context::Background(), 0s).has_value());
  EXPECT_TRUE(clock.SleepFor(Context::Background(), -5s).has_value());
}

TEST(FakeClock, BlockUntilSleepersEndsWithTheContext) {
  FakeClock clock;
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  // Nobody is sleeping, so the wanted count is not reached and the cancelled context decides the
  // result.
  auto st = clock.BlockUntilSleepers(ctx, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::kCanceled);
}

TEST(SystemClock, SleepsAndStopsEarlyForTheContext) {
  Clock& clock = SystemClock();
  EXPECT_TRUE(clock.SleepFor(Context::Background(), 1ms).has_value());
  Context timed = Context::WithTimeout(Context::Background(), 5ms);
  // This is real time: the context's 5 ms deadline has to cut the hour short, and the error names
  // the deadline rather than a cancellation.
  auto st = clock.SleepFor(timed, 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  EXPECT_FALSE(clock.SleepFor(cancelled, 1h).has_value());
  EXPECT_EQ(clock.Now().OffsetSeconds(), 0);
  EXPECT_FALSE(clock.Now().IsZero());
}

}  // namespace
}  // namespace halcyra
