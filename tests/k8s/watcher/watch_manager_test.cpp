// The watch manager: reference counts, the grace period on a fake clock,
// eviction over the cap, release by prefix, clean-up guards and shutdown.
#include "k8s/watcher/watch_manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace halcyra::watcher {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::Eventually;

// A fake clock drives the timer queue, and the manager under test arms its 300 s grace periods on
// that queue, so no test waits them out in real time. Start records the context handed to the
// start callback, which shows both whether a new watch was opened and whether it was later
// cancelled. Cleanup callbacks can arrive on the timer thread, so they append under a mutex and
// tests read through Cleaned. A test that wants the grace to end calls PassGrace after the last
// StopWatch and then polls for the callback.
struct ManagerFixture : ::testing::Test {
  FakeClock clock;
  TimerQueue timers{clock};
  WatchManager manager{timers, 300s};
  std::mutex mu;
  std::vector<std::string> cleaned;
  std::vector<Context> contexts;  // the context each start got, in order

  ManagerFixture() {
    manager.SetOnCleanup([this](const std::string& topic) {
      std::lock_guard lock(mu);
      cleaned.push_back(topic);
    });
  }
  // Runs before the members are destroyed. They go in reverse order, so the list and mutex that
  // the cleanup callback uses would otherwise vanish while the queue still ran.
  ~ManagerFixture() override { timers.Shutdown(); }

  // The value is false when the call opened a new watch and true when it joined an existing one;
  // only the first kind runs the callback and adds a context.
  Result<bool> Start(const std::string& topic) {
    return manager.StartWatch(topic, [this](const Context& ctx) -> Status {
      contexts.push_back(ctx);
      return {};
    });
  }
  std::vector<std::string> Cleaned() {
    std::lock_guard lock(mu);
    return cleaned;
  }
  // Moves past the grace period once the timer thread is parked on it.
  void PassGrace() {
    // A failed assertion here returns from PassGrace alone; the calling test carries on to its own
    // checks.
    ASSERT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 5s), 1));
    clock.Advance(301s);
  }
};

TEST_F(ManagerFixture, RestartWithinGraceJoinsTheSameWatch) {
  ASSERT_EQ(Start("a"), false);
  manager.StopWatch("a");
  EXPECT_EQ(manager.RefCount("a"), 0);
  clock.Advance(100s);
  ASSERT_EQ(Start("a"), true);
  EXPECT_EQ(contexts.size(), 1u);
  EXPECT_FALSE(contexts[0].Done());
  // The clock now stands at 400 s, past the first release's deadline of 300 s, so a timer left
  // armed by the restart would fire here.
  clock.Advance(300s);
  // An absent callback cannot be polled for, so the timer thread gets a little real time to make a
  // wrong one.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Cleaned().empty());
  EXPECT_TRUE(manager.HasWatch("a"));
}

TEST_F(ManagerFixture, GraceEndCancelsAndCallsBackOnce) {
  ASSERT_EQ(Start("a"), false);
  manager.StopWatch("a");
  PassGrace();
  ASSERT_TRUE(Eventually([&] { return Cleaned().size() == 1; }, 5000ms));
  EXPECT_EQ(Cleaned()[0], "a");
  EXPECT_TRUE(contexts[0].Done());
  EXPECT_FALSE(manager.HasWatch("a"));
}

TEST_F(ManagerFixture, CountsHoldersAndIgnoresExtraStops) {
  manager.StopWatch("never-started");
  EXPECT_FALSE(manager.HasWatch("never-started"));
  ASSERT_EQ(Start("a"), false);
  ASSERT_EQ(Start("a"), true);
  manager.StopWatch("a");
  EXPECT_EQ(manager.RefCount("a"), 1) << "the first stop leaves the watch held";
  manager.StopWatch("a");
  // This third stop meets a count of 0 and must neither lower it nor arm a second timer.
  manager.StopWatch("a");
  EXPECT_EQ(manager.RefCount("a"), 0) << "the count never goes below 0";
  PassGrace();
  ASSERT_TRUE(Eventually([&] { return Cleaned().size() == 1; }, 5000ms));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Cleaned().size(), 1u) << "one grace period only";
}

TEST_F(ManagerFixture, EvictsLeastRecentlyReleasedOverTheCap) {
  struct Case {
    const char* name;
    std::vector<std::string> stops;  // in order, after starting A and B
    std::string evicted;
  } cases[] = {
      {"A released first", {"A", "B"}, "A"},
      {"B released first", {"B", "A"}, "B"},
      {"both held", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchManager m(timers, 300s);
    std::vector<std::string> evicted;
    // The list needs no lock: the clock stands still, so callbacks come only from eviction inside
    // StartWatch, on this thread.
    m.SetOnCleanup([&evicted](const std::string& topic) { evicted.push_back(topic); });
    m.SetMaxWatches(2);
    auto ok = [](const Context&) -> Status { return {}; };
    // A Result is true when it holds a value, even the value false, so this checks success and not
    // whether the watch was joined.
    ASSERT_TRUE(m.StartWatch("A", ok));
    ASSERT_TRUE(m.StartWatch("B", ok));
    for (const auto& s : c.stops) m.StopWatch(s);
    ASSERT_EQ(m.StartWatch("C", ok), false);
    if (c.evicted.empty()) {
      EXPECT_TRUE(evicted.empty());
      EXPECT_TRUE(m.HasWatch("A") && m.HasWatch("B") && m.HasWatch("C")) << "the table stays over the cap";
    } else {
      EXPECT_EQ(evicted, std::vector<std::string>{c.evicted}) << "called back before StartWatch returned";
      EXPECT_FALSE(m.HasWatch(c.evicted));
      EXPECT_TRUE(m.HasWatch("C"));
    }
    // The manager is declared before the list its callback captures, so it is shut down while that
    // list still exists.
    m.Shutdown();
  }
}

TEST_F(ManagerFixture, NoCapNeverEvicts) {
  manager.SetMaxWatches(0);
  for (auto t : {"a", "b", "c"}) {
    ASSERT_TRUE(Start(t));
    manager.StopWatch(t);
  }
  ASSERT_TRUE(Start("d"));
  EXPECT_TRUE(Cleaned().empty());
}

TEST_F(ManagerFixture, FailingStartRecordsNothing) {
  // Kept outside the callback so the test can see that the manager cancels the context of a start
  // that failed.
  Context given = Context::Background();
  auto r = manager.StartWatch("a", [&given](const Context& ctx) -> Status {
    given = ctx;
    return Fail("boom");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_TRUE(given.Done());
  EXPECT_FALSE(manager.HasWatch("a"));
}

TEST_F(ManagerFixture, StopAllPrefixStopsOnlyUnheldWatchesOfThePrefix) {
  for (auto t : {"items:c1:a", "items:c1:b", "items:c2:a"}) ASSERT_TRUE(Start(t));
  manager.StopWatch("items:c1:a");
  manager.StopWatch("items:c2:a");
  auto stopped = manager.StopAllPrefix("items:c1:");
  EXPECT_EQ(stopped, std::vector<std::string>{"items:c1:a"});
  EXPECT_TRUE(contexts[0].Done());
  EXPECT_TRUE(manager.HasWatch("items:c1:b"));
  EXPECT_TRUE(manager.HasWatch("items:c2:a"));
  clock.Advance(400s);
  std::this_thread::sleep_for(20ms);
  // The grace of c2 still runs; c1's was cancelled and calls nothing back.
  ASSERT_TRUE(Eventually([&] { return Cleaned().size() == 1; }, 5000ms));
  EXPECT_EQ(Cleaned()[0], "items:c2:a");
}

TEST_F(ManagerFixture, CleanupIfNotWatchingSkipsTopicsWithAWatch) {
  ASSERT_TRUE(Start("a"));
  manager.StopWatch("a");
  bool ran = false;
  EXPECT_FALSE(manager.CleanupIfNotWatching("a", [&] { ran = true; })) << "a watch in its grace period";
  EXPECT_FALSE(ran);
  EXPECT_TRUE(manager.CleanupIfNotWatching("b", [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(ManagerFixture, ShutdownEmptiesTablesWithoutCallbacks) {
  ASSERT_TRUE(Start("a"));
  ASSERT_TRUE(Start("b"));
  manager.StopWatch("b");
  manager.Shutdown();
  EXPECT_FALSE(manager.HasWatch("a"));
  EXPECT_FALSE(manager.HasWatch("b"));
  EXPECT_TRUE(contexts[0].Done() && contexts[1].Done());
  // Passes the deadline that the released watch b had before the shutdown; its timer must no
  // longer call back.
  clock.Advance(400s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Cleaned().empty());
}

TEST_F(ManagerFixture, ThrowingCallbackDoesNotStopTheOthers) {
  WatchManager m(timers, 300s);
  std::vector<std::string> seen;
  m.SetOnCleanup([&seen](const std::string& topic) {
    seen.push_back(topic);
    throw std::runtime_error("callback failed");
  });
  // B may start while A is held, leaving two watches over a cap of 1. Once both are released, C
  // makes three, so two must go, and the exception thrown for the first must not keep the second
  // from its callback.
  m.SetMaxWatches(1);
  auto ok = [](const Context&) -> Status { return {}; };
  ASSERT_TRUE(m.StartWatch("A", ok));
  ASSERT_TRUE(m.StartWatch("B", ok));
  m.StopWatch("A");
  m.StopWatch("B");
  ASSERT_TRUE(m.StartWatch("C", ok));  // evicts both A and B
  EXPECT_EQ(seen.size(), 2u);
  m.Shutdown();
}

}  // namespace
}  // namespace halcyra::watcher
