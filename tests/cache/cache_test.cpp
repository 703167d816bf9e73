#include "cache/cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::cache {
namespace {

using namespace std::chrono_literals;

// A fake clock that also counts its wall-time readings and the sleeps begun
// on it, which lets a test wait until other threads reached a known point.
class TestClock : public Clock {
 public:
  Time Now() const override {
    reads_.fetch_add(1);
    return fake_.Now();
  }
  SteadyTime SteadyNow() const override { return fake_.SteadyNow(); }
  Status WaitUntil(const Context& ctx, SteadyTime when) override {
    sleeps_.fetch_add(1);
    return fake_.WaitUntil(ctx, when);
  }

  // Moves the wall time, also backwards (the steady time stays).
  void Shift(Duration d) { fake_.SetWall(fake_.Now().Add(d)); }
  // Moves both times forward and wakes the sleepers whose time has come.
  void Advance(Duration d) { fake_.Advance(d); }
  int reads() const { return reads_.load(); }

  // Block until the clock was read `n` times / `n` sleeps began (at most 10 s).
  bool WaitForReads(int n) const { return WaitFor(reads_, n); }
  bool WaitForSleeps(int n) const { return WaitFor(sleeps_, n); }

 private:
  static bool WaitFor(const std::atomic<int>& counter, int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counter.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  FakeClock fake_;
  mutable std::atomic<int> reads_{0};
  std::atomic<int> sleeps_{0};
};

class CacheTest : public ::testing::Test {
 protected:
  TestClock clock_;
  Cache cache_{5min, Duration::zero(), clock_};
};

bool Has(const Cache& cache, std::string_view key) { return cache.Get<std::string>(key).has_value(); }

TEST_F(CacheTest, TimeToLiveRules) {
  struct Case {
    const char* name;
    Duration default_ttl;
    Duration ttl;
    Duration still_there_at;  // read exactly at expiry: still returned
    bool expires;             // one nanosecond later: gone
  };
  const Case cases[] = {
      {"zero takes the default", 5min, Duration::zero(), 5min, true},
      {"positive counts from storing", 5min, 30s, 30s, true},
      {"negative never expires", 5min, -1ns, 1000h, false},
      {"zero with no default never expires", Duration::zero(), Duration::zero(), 1000h, false},
      {"zero with negative default never expires", -1s, Duration::zero(), 1000h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    Cache cache(c.default_ttl, Duration::zero(), clock);
    cache.Set("k", std::string("v"), c.ttl);
    clock.Shift(c.still_there_at);
    EXPECT_TRUE(Has(cache, "k"));
    clock.Shift(1ns);
    EXPECT_EQ(Has(cache, "k"), !c.expires);
    cache.SweepExpired();
    EXPECT_EQ(Has(cache, "k"), !c.expires);
  }
}

TEST_F(CacheTest, ExpiredEntryStaysUntilSwept) {
  cache_.Set("k", std::string("v"), 1s);
  cache_.Set("forever", std::string("v"), -1s);
  clock_.Shift(2s);
  EXPECT_FALSE(Has(cache_, "k"));
  // Back in time the entry is visible again: only the sweep removes it.
  clock_.Shift(-2s);
  EXPECT_TRUE(Has(cache_, "k"));

  clock_.Shift(2s);
  cache_.SweepExpired();
  clock_.Shift(-2s);
  EXPECT_FALSE(Has(cache_, "k"));
  EXPECT_TRUE(Has(cache_, "forever"));
}

TEST(CacheSweeper, RunsAtItsInterval) {
  TestClock clock;
  Cache cache(5min, 10min, clock);
  cache.Set("k", std::string("v"), 1s);
  cache.Set("later", std::string("v"), 11min);
  cache.Set("forever", std::string("v"), -1s);
  ASSERT_TRUE(clock.WaitForSleeps(1));
  clock.Advance(10min);
  // The sweeper sleeps again only after its sweep.
  ASSERT_TRUE(clock.WaitForSleeps(2));
  clock.Shift(-10min);
  EXPECT_FALSE(Has(cache, "k"));
  EXPECT_TRUE(Has(cache, "later"));
  EXPECT_TRUE(Has(cache, "forever"));
}

TEST_F(CacheTest, SetReplacesAndGetChecksTheType) {
  cache_.Set("k", std::string("one"), Duration::zero());
  cache_.Set("k", std::string("two"), Duration::zero());
  auto v = cache_.Get<std::string>("k");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "two");
  EXPECT_FALSE(cache_.Get<int>("k").has_value());
  EXPECT_FALSE(cache_.Get<std::string>("absent").has_value());

  // A shared value is stored as is: readers get the very same object.
  auto shared = std::make_shared<const std::vector<int>>(std::vector<int>{1, 2, 3});
  cache_.Set("list", shared, Duration::zero());
  EXPECT_EQ(cache_.Get<std::vector<int>>("list")->get(), shared.get());

  // A stored empty pointer is still a found value.
  cache_.Set("empty", std::shared_ptr<const int>(), Duration::zero());
  auto empty = cache_.Get<int>("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, nullptr);
}

TEST_F(CacheTest, GetOrSetStoresAndThenHits) {
  int fetches = 0;
  auto fetch = [&]() -> Result<std::string> {
    ++fetches;
    return std::string("value");
  };
  auto first = cache_.GetOrSet("k", 10s, fetch);
  auto second = cache_.GetOrSet("k", 10s, fetch);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**first, "value");
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(fetches, 1);

  clock_.Shift(11s);
  ASSERT_TRUE(cache_.GetOrSet("k", 10s, fetch).has_value());
  EXPECT_EQ(fetches, 2);
}

TEST_F(CacheTest, GetOrSetKeepsASharedFetchResult) {
  auto made = std::make_shared<const std::string>("shared");
  auto got = cache_.GetOrSet<std::string>("k", 10s, [&]() -> Result<std::shared_ptr<const std::string>> {
    return made;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), made.get());
  EXPECT_EQ(cache_.Get<std::string>("k")->get(), made.get());
}

TEST_F(CacheTest, GetOrSetOfAnotherTypeFailsWithoutFetching) {
  cache_.Set("k", 42, Duration::zero());
  bool fetched = false;
  auto got = cache_.GetOrSet("k", 10s, [&]() -> Result<std::string> {
    fetched = true;
    return std::string("x");
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(fetched);
  EXPECT_EQ(**cache_.Get<int>("k"), 42);
}

TEST_F(CacheTest, FetchRunsWithNoCacheLockHeld) {
  auto got = cache_.GetOrSet("k", 10s, [&]() -> Result<std::string> {
    // Every operation on the same and other keys works from inside a fetch.
    EXPECT_FALSE(Has(cache_, "k"));
    cache_.Set("other", std::string("o"), Duration::zero());
    cache_.Delete("k");
    cache_.DeleteByPrefix("zzz");
    return std::string("v");
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Has(cache_, "other"));
  // The deletion that came while the fetch ran does not stop it storing.
  EXPECT_TRUE(Has(cache_, "k"));
}

TEST_F(CacheTest, ClearDuringAFetchLetsTheFetchStore) {
  cache_.Set("a", std::string("a"), Duration::zero());
  auto got = cache_.GetOrSet("k", 10s, [&]() -> Result<std::string> {
    cache_.Clear();
    return std::string("v");
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(Has(cache_, "a"));
  EXPECT_TRUE(Has(cache_, "k"));
}

// Runs `callers` concurrent GetOrSet calls of "k" whose fetch (in whichever
// caller runs it) waits until every caller has passed the point where it
// either registers the fetch or finds the running one, then calls `body`.
//
// How the wait works: "k" holds an expired entry, so each caller reads the
// clock twice before it fetches or waits, the second time under the shard's
// write lock just before it looks for a running fetch. Once the clock has
// been read 2 * callers times, every caller is committed to the one fetch.
struct Outcome {
  std::optional<Result<std::shared_ptr<const std::string>>> result;
  std::string exception;  // what() of an exception out of GetOrSet
};

std::vector<Outcome> RunConcurrently(int callers, const std::function<Result<std::string>()>& body,
                                     std::atomic<int>* fetches) {
  TestClock clock;
  Cache cache(5min, Duration::zero(), clock);
  cache.Set("k", std::string("stale"), 1s);
  clock.Shift(2s);
  const int base_reads = clock.reads();

  std::vector<Outcome> outcomes(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      Outcome& out = outcomes[static_cast<size_t>(i)];
      try {
        out.result = cache.GetOrSet("k", 10s, [&]() -> Result<std::string> {
          fetches->fetch_add(1);
          EXPECT_TRUE(clock.WaitForReads(base_reads + 2 * callers));
          return body();
        });
      } catch (const std::exception& e) {
        out.exception = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

TEST(CacheSingleFlight, ConcurrentMissesRunOneFetch) {
  std::atomic<int> fetches{0};
  auto outcomes = RunConcurrently(10, [] { return Result<std::string>(std::string("fresh")); }, &fetches);
  EXPECT_EQ(fetches.load(), 1);
  const std::string* shared = nullptr;
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.result.has_value());
    ASSERT_TRUE(o.result->has_value());
    EXPECT_EQ(***o.result, "fresh");
    if (shared == nullptr) shared = o.result->value().get();
    EXPECT_EQ(o.result->value().get(), shared);  // one value, shared by all
  }
}

TEST(CacheSingleFlight, ErrorReachesEveryWaiterAndIsNotStored) {
  std::atomic<int> fetches{0};
  auto outcomes = RunConcurrently(10, [] { return Result<std::string>(Fail("list failed")); }, &fetches);
  EXPECT_EQ(fetches.load(), 1);
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.result.has_value());
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().message(), "list failed");
  }
}

TEST_F(CacheTest, NextCallAfterAnErrorFetchesAgain) {
  int fetches = 0;
  auto failing = [&]() -> Result<std::string> {
    ++fetches;
    return Fail("boom");
  };
  EXPECT_FALSE(cache_.GetOrSet("k", 10s, failing).has_value());
  EXPECT_FALSE(Has(cache_, "k"));
  auto ok = cache_.GetOrSet("k", 10s, [&]() -> Result<std::string> {
    ++fetches;
    return std::string("v");
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(fetches, 2);
}

TEST(CacheSingleFlight, CrashReachesTheCallerAndEveryWaiter) {
  std::atomic<int> fetches{0};
  auto outcomes = RunConcurrently(
      10, []() -> Result<std::string> { throw std::runtime_error("index out of range"); }, &fetches);
  EXPECT_EQ(fetches.load(), 1);
  int thrown = 0;
  for (const Outcome& o : outcomes) {
    if (!o.exception.empty()) {
      ++thrown;
      EXPECT_EQ(o.exception, "index out of range");
      continue;
    }
    ASSERT_TRUE(o.result.has_value());
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().message(), "cache fetcher panic: index out of range");
  }
  EXPECT_EQ(thrown, 1);
}

TEST_F(CacheTest, KeyIsFreeAgainAfterACrash) {
  EXPECT_THROW(cache_.GetOrSet("k", 10s, []() -> Result<std::string> { throw 7; }), int);
  auto ok = cache_.GetOrSet("k", 10s, [] { return Result<std::string>(std::string("v")); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, "v");
}

TEST_F(CacheTest, InvalidateByKeyAndPattern) {
  for (const char* key : {"resources:c1:pods", "resources:c1:", "resources:c10:pods", "status:c1", "status:c10",
                          "a*b", "ab"}) {
    cache_.Set(key, std::string("v"), Duration::zero());
  }
  cache_.Invalidate("resources:c1:*");
  EXPECT_FALSE(Has(cache_, "resources:c1:pods"));
  EXPECT_FALSE(Has(cache_, "resources:c1:"));
  EXPECT_TRUE(Has(cache_, "resources:c10:pods"));

  cache_.Invalidate("status:c1");
  EXPECT_FALSE(Has(cache_, "status:c1"));
  EXPECT_TRUE(Has(cache_, "status:c10"));

  // Only one trailing "*" is a pattern mark.
  cache_.Invalidate("a**");
  EXPECT_FALSE(Has(cache_, "a*b"));
  EXPECT_TRUE(Has(cache_, "ab"));

  cache_.Delete("absent");
  cache_.Invalidate("");
  EXPECT_TRUE(Has(cache_, "ab"));
}

TEST_F(CacheTest, DeleteByPrefixOverManyKeys) {
  // Enough keys to land in every shard, with prefixes interleaved in order.
  for (int i = 0; i < 2000; ++i) {
    cache_.Set(BuildKey(i % 2 == 0 ? "detail" : "details", "c" + std::to_string(i)), i, Duration::zero());
  }
  cache_.DeleteByPrefix("detail:");
  int left = 0;
  for (int i = 0; i < 2000; ++i) {
    const bool even = i % 2 == 0;
    const std::string key = BuildKey(even ? "detail" : "details", "c" + std::to_string(i));
    EXPECT_EQ(cache_.Get<int>(key).has_value(), !even) << key;
    left += cache_.Get<int>(key).has_value() ? 1 : 0;
  }
  EXPECT_EQ(left, 1000);

  // The index stays whole: deleted keys can be stored again.
  cache_.Set("detail:c0", 5, Duration::zero());
  EXPECT_EQ(**cache_.Get<int>("detail:c0"), 5);

  cache_.DeleteByPrefix("");
  EXPECT_FALSE(cache_.Get<int>("details:c1").has_value());
  EXPECT_FALSE(cache_.Get<int>("detail:c0").has_value());
}

TEST_F(CacheTest, ClearRemovesEverything) {
  cache_.Set("a", 1, Duration::zero());
  cache_.Set("b", 2, -1s);
  cache_.Clear();
  EXPECT_FALSE(cache_.Get<int>("a").has_value());
  EXPECT_FALSE(cache_.Get<int>("b").has_value());
  cache_.Set("a", 3, Duration::zero());
  EXPECT_EQ(**cache_.Get<int>("a"), 3);
}

TEST(BuildKey, JoinsPartsWithColons) {
  EXPECT_EQ(BuildKey("namespaces", "c1"), "namespaces:c1");
  EXPECT_EQ(BuildKey(), "");
  EXPECT_EQ(BuildKey("clusters"), "clusters");
  EXPECT_EQ(BuildKey("detail", "vcluster:h:ns:vc", "", "v1", std::string("Pod")), "detail:vcluster:h:ns:vc::v1:Pod");
}

TEST(CacheNew, MakesAProcessCache) {
  auto cache = New(5min, 10min);
  cache->Set("k", std::string("v"), Duration::zero());
  EXPECT_TRUE(Has(*cache, "k"));
}

}  // namespace
}  // namespace halcyra::cache
