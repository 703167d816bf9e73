// The count and invalidation coalescers: one window from the first item,
// latest count per key, nothing sent after shutdown until a new window.
#include "k8s/watcher/coalescers.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace halcyra::watcher {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::Eventually;

// Compared field by field, so an expected value has to name the group too, which is empty for
// pods.
struct Published {
  std::string cluster, group, resource;
  int64_t count;
  friend bool operator==(const Published&, const Published&) = default;
};

// The callbacks capture `this` and write into the vectors, so the order of the members matters:
// the clock comes before the timer queue built on it, and the mutex and the vectors come before
// the two throttlers that fill them.
struct CoalescerFixture : ::testing::Test {
  FakeClock clock;
  TimerQueue timers{clock};
  std::mutex mu;
  std::vector<Published> counts;
  std::vector<std::vector<std::string>> flushes;
  CountThrottler count{timers, 500ms, [this](const std::string& c, const std::string& g, const std::string& r,
                                             int64_t n) {
                         std::lock_guard lock(mu);
                         counts.push_back({c, g, r, n});
                       }};
  InvalidationThrottler inval{timers, 500ms, [this](const std::vector<std::string>& p) {
                                std::lock_guard lock(mu);
                                flushes.push_back(p);
                              }};
  // The timers stop in the destructor body, while all members still exist, so that no late
  // callback writes into a vector that is already gone.
  ~CoalescerFixture() override { timers.Shutdown(); }

  void CloseWindow() {
    // Waits until something sleeps on the fake clock before moving it, so the window's timer is in
    // place when the 500 ms pass.
    ASSERT_TRUE(clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), 5s), 1));
    clock.Advance(500ms);
  }
  // Returns a copy taken under the lock, since the callback may be adding entries while a test
  // polls.
  std::vector<Published> Counts() {
    std::lock_guard lock(mu);
    return counts;
  }
};

TEST_F(CoalescerFixture, OneWindowPublishesTheLatestCountOfEachKey) {
  // Ten updates of one key have to collapse into a single entry that holds the last value, 10.
  for (int i = 1; i <= 10; ++i) count.Update("c", "", "pods", i);
  count.Update("c", "apps", "deployments", 4);
  clock.Advance(200ms);
  count.Update("c", "apps", "deployments", 5);  // inside the window, which is not extended
  // 200 ms and 299 ms make 499 ms, one short of the window. Had the update at 200 ms extended the
  // window, the final 1 ms step would not close it.
  clock.Advance(299ms);
  // A real pause, which gives a callback that fires too early time to show up before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Counts().empty());
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Counts().size() == 2; }, 5000ms));
  auto got = Counts();
  // Sorted because the test does not rely on the order of keys within one window; "deployments"
  // then comes before "pods".
  std::sort(got.begin(), got.end(), [](const Published& a, const Published& b) { return a.resource < b.resource; });
  EXPECT_EQ(got[0], (Published{"c", "apps", "deployments", 5}));
  EXPECT_EQ(got[1], (Published{"c", "", "pods", 10}));
}

TEST_F(CoalescerFixture, ShutdownHoldsPendingUntilTheNextWindow) {
  count.Update("c", "", "pods", 1);
  count.Shutdown();
  // Twice the window length, so a timer that had survived the shutdown would fire here.
  clock.Advance(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Counts().empty());

  // This update opens the new window. When it closes, both the held pods count and the nodes count
  // go out, which makes two entries.
  count.Update("c", "", "nodes", 2);
  CloseWindow();
  ASSERT_TRUE(Eventually([&] { return Counts().size() == 2; }, 5000ms)) << "the held count goes out too";
}

TEST_F(CoalescerFixture, InvalidationFlushesEachPatternOncePerWindow) {
  // The two calls add eight patterns, of which three are shared: two different detail patterns
  // plus three common ones leave five in the single flush.
  inval.Add({"detail:c::v1:pods:a:x", "resources:c:*", "dashboard:c", "status:c"});
  inval.Add({"detail:c::v1:pods:a:y", "resources:c:*", "dashboard:c", "status:c"});
  CloseWindow();
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return flushes.size() == 1;
      },
      5000ms));
  std::lock_guard lock(mu);
  EXPECT_EQ(flushes[0].size(), 5u);
}

TEST_F(CoalescerFixture, EmptyInvalidationWindowFlushesNothing) {
  // Called directly with nothing added: the callback must not run with an empty list.
  inval.Send();
  std::lock_guard lock(mu);
  EXPECT_TRUE(flushes.empty());
}

}  // namespace
}  // namespace halcyra::watcher
