/*
 * Checks that an invalidation bus passes each published key or pattern to its subscribed
 * listeners, and that a cache attached to a bus drops the matching entries. Recording listeners
 * capture what was delivered and can run an action inside the callback, which lets the tests hold
 * a fan-out open, re-enter the bus or forward to a second one. Listeners are handed over as raw
 * pointers, so they must be unsubscribed before they die, and unsubscribing waits for a fan-out in
 * progress. The fixture at the end puts a filled cache and a recording listener on one bus.
 */
#include "cache/invalidation.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::cache {
namespace {

using namespace std::chrono_literals;

// Records every key it is told, and runs an optional action inside
// OnInvalidate.
class RecordingListener : public InvalidationListener {
 public:
  void OnInvalidate(std::string_view key) override {
    {
      std::lock_guard lock(mu_);
      keys_.emplace_back(key);
    }
    // The action runs after mu_ is released, so one that blocks or throws does not stop another
    // thread from reading keys().
    if (action_) action_(key);
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  // mu_ guards only the keys, so set the action while no fan-out is running.
  void set_action(std::function<void(std::string_view)> action) { action_ = std::move(action); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> keys_;
  std::function<void(std::string_view)> action_;
};

// Reads as int because these tests store the number 1; asking for another type would find nothing.
bool Has(const Cache& cache, std::string_view key) { return cache.Get<int>(key).has_value(); }

TEST(InvalidationBus, FansOutToEveryListenerOnce) {
  InvalidationBus bus;
  bus.Invalidate("nobody:listens");  // no listener: nothing happens

  RecordingListener a, b;
  bus.Subscribe(&a);
  bus.Subscribe(&a);  // one membership
  bus.Subscribe(&b);
  bus.Invalidate("status:c1");
  bus.InvalidatePattern("resources:c1:*");
  // Keys arrive in publishing order, and a pattern arrives with its star, so listeners must
  // interpret it themselves.
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"status:c1", "resources:c1:*"}));
  EXPECT_EQ(b.keys(), (std::vector<std::string>{"status:c1", "resources:c1:*"}));

  bus.Unsubscribe(&a);
  bus.Unsubscribe(&a);  // absent: no error
  bus.Invalidate("k");
  EXPECT_EQ(a.keys().size(), 2u);
  EXPECT_EQ(b.keys().size(), 3u);
}

TEST(InvalidationBus, ConcurrentPublishersReachEveryListener) {
  InvalidationBus bus;
  std::atomic<int> calls{0};
  struct Counter : InvalidationListener {
    // Both listeners share one atomic counter because publishers may call them at the same time.
    std::atomic<int>* calls;
    void OnInvalidate(std::string_view) override { calls->fetch_add(1); }
  } first, second;
  first.calls = second.calls = &calls;
  bus.Subscribe(&first);
  bus.Subscribe(&second);
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) bus.Invalidate("items:c1::v1:pods:");
    });
  }
  for (auto& p : publishers) p.join();
  // Four threads, 500 keys each and two listeners make 4000 calls; a lost or doubled delivery
  // would change the sum.
  EXPECT_EQ(calls.load(), 4 * 500 * 2);
}

TEST(InvalidationBus, UnsubscribeWaitsForARunningFanOut) {
  InvalidationBus bus;
  RecordingListener slow;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Keeps the fan-out open until the test sets release. Waiting gives up mu, so the test thread
  // can take it meanwhile.
  slow.set_action([&](std::string_view) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  bus.Subscribe(&slow);

  std::thread publisher([&] { bus.Invalidate("k"); });
  {
    std::unique_lock lock(mu);
    // The remover may start only once the publisher is inside the callback; otherwise Unsubscribe
    // could finish first with nothing to wait for.
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> unsubscribed{false};
  std::thread remover([&] {
    bus.Unsubscribe(&slow);
    unsubscribed = true;
  });
  // Gives an early return time to show. A slowly scheduled remover cannot fail the check, since
  // the flag then simply stays false.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(unsubscribed.load());  // still inside OnInvalidate
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  publisher.join();
  remover.join();
  EXPECT_TRUE(unsubscribed.load());
}

// A listener must not subscribe, unsubscribe or publish on its own bus from
// OnInvalidate (with a writer waiting that would block forever). The bus
// refuses such a call with std::logic_error, which unwinds out of the
// publisher's Invalidate and leaves the bus unlocked and usable.
TEST(InvalidationBus, ListenerReentryIsRefusedNotDeadlocked) {
  struct Case {
    const char* name;
    std::function<void(InvalidationBus&, InvalidationListener*)> reenter;
  };
  const Case cases[] = {
      {"publish", [](InvalidationBus& bus, InvalidationListener*) { bus.Invalidate("again"); }},
      {"publish pattern", [](InvalidationBus& bus, InvalidationListener*) { bus.InvalidatePattern("again:*"); }},
      {"subscribe", [](InvalidationBus& bus, InvalidationListener* l) { bus.Subscribe(l); }},
      {"unsubscribe", [](InvalidationBus& bus, InvalidationListener* l) { bus.Unsubscribe(l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvalidationBus bus;
    RecordingListener other;
    RecordingListener rude;
    // The calls are made on behalf of the other listener, which is not yet subscribed when the key
    // is published.
    rude.set_action([&](std::string_view) { c.reenter(bus, &other); });
    bus.Subscribe(&rude);
    EXPECT_THROW(bus.Invalidate("k"), std::logic_error);

    // The read lock was released: the write lock and a new fan-out work.
    rude.set_action(nullptr);
    bus.Subscribe(&other);
    bus.Invalidate("after");
    // Exactly one key shows that no "again" got through and that the new fan-out ran once.
    EXPECT_EQ(other.keys(), (std::vector<std::string>{"after"}));
  }
}

TEST(InvalidationBus, ListenerMayPublishOnAnotherBus) {
  // The ban on re-entry applies per bus: a callback running on the outer bus may publish on the
  // inner one.
  InvalidationBus outer, inner;
  RecordingListener forwarder, downstream;
  forwarder.set_action([&](std::string_view key) { inner.Invalidate(key); });
  outer.Subscribe(&forwarder);
  inner.Subscribe(&downstream);
  outer.Invalidate("search:c1");
  EXPECT_EQ(downstream.keys(), (std::vector<std::string>{"search:c1"}));
}

class InvalidatingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys include near misses, such as c1 beside c10 and pods beside services, so that a
    // prefix matching too much is noticed.
    for (const char* key : {"items:c1::v1:pods:default", "items:c1::v1:pods:kube-system", "items:c1::v1:pods:",
                            "items:c1::v1:services:", "resources:c1:workloads", "resources:c10:workloads",
                            "status:c1"}) {
      cache_->Set(key, 1, Duration::zero());
    }
    bus_.Subscribe(&search_);
  }
  // Takes the listener off the bus while both still exist.
  void TearDown() override { bus_.Unsubscribe(&search_); }

  // Members are destroyed in reverse order, so the bus must stay declared before the cache, which
  // leaves the bus when it is destroyed.
  InvalidationBus bus_;
  RecordingListener search_;
  std::shared_ptr<CacheWithInvalidation> cache_ = NewCacheWithInvalidation(5min, Duration::zero(), &bus_);
};

TEST_F(InvalidatingCacheTest, PatternOnTheBusRemovesThePrefix) {
  // The pods of cluster c1 in every namespace.
  bus_.InvalidatePattern("items:c1::v1:pods:*");
  EXPECT_FALSE(Has(*cache_, "items:c1::v1:pods:default"));
  EXPECT_FALSE(Has(*cache_, "items:c1::v1:pods:kube-system"));
  EXPECT_FALSE(Has(*cache_, "items:c1::v1:pods:"));
  EXPECT_TRUE(Has(*cache_, "items:c1::v1:services:"));
  EXPECT_EQ(search_.keys(), (std::vector<std::string>{"items:c1::v1:pods:*"}));

  bus_.InvalidatePattern("resources:c1:*");
  EXPECT_FALSE(Has(*cache_, "resources:c1:workloads"));
  // The colon before the star keeps c10 out: "resources:c10:" does not begin with "resources:c1:".
  EXPECT_TRUE(Has(*cache_, "resources:c10:workloads"));
}

TEST_F(InvalidatingCacheTest, ExactKeyOnTheBusRemovesOnlyThatKey) {
  bus_.Invalidate("status:c1");
  EXPECT_FALSE(Has(*cache_, "status:c1"));
  EXPECT_TRUE(Has(*cache_, "resources:c1:workloads"));
}

TEST_F(InvalidatingCacheTest, InvalidateAndNotifyReachesTheOtherListeners) {
  // The call must both drop the cache's own entry and reach the other listener exactly once.
  cache_->InvalidateAndNotify("resources:c1:*");
  EXPECT_FALSE(Has(*cache_, "resources:c1:workloads"));
  EXPECT_TRUE(Has(*cache_, "resources:c10:workloads"));
  EXPECT_EQ(search_.keys(), (std::vector<std::string>{"resources:c1:*"}));
}

TEST_F(InvalidatingCacheTest, DestroyedCacheLeavesTheBus) {
  // This is the only reference held here, and dropping it must also end the cache's subscription.
  cache_.reset();
  bus_.Invalidate("status:c1");  // would reach freed memory if still subscribed
  EXPECT_EQ(search_.keys(), (std::vector<std::string>{"status:c1"}));
}

TEST(InvalidatingCache, WorksWithoutABus) {
  auto cache = NewCacheWithInvalidation(5min, Duration::zero(), nullptr);
  cache->Set("status:c1", 1, Duration::zero());
  // With a null bus there is nobody to notify, but the cache's own entry must still go.
  cache->InvalidateAndNotify("status:c1");
  EXPECT_FALSE(Has(*cache, "status:c1"));
}

}  // namespace
}  // namespace halcyra::cache
